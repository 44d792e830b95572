#include "app/methods/file_methods.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/methods/shell.h"
#include "core/base64url.h"
#include "core/file_descriptor.h"
#include "core/json_value.h"

namespace quillory::Methods {

namespace {

// ---- Messages ----

constexpr std::string_view kListNeedsPath = "fs.ls needs path";
constexpr std::string_view kGetNeedsPath = "fs.get needs path";
constexpr std::string_view kPutNeedsPath = "fs.put needs path";
constexpr std::string_view kPutNeedsData = "fs.put needs base64 data";
constexpr std::string_view kNoSuchFolder = "no such folder: ";
constexpr std::string_view kNoSuchFile = "no such file: ";
constexpr std::string_view kIsAFile = " is a file \u2014 use fs.get";
constexpr std::string_view kIsAFolder = " is a folder \u2014 use fs.ls";
constexpr std::string_view kCannotStat = "cannot stat ";
constexpr std::string_view kCannotRead = "cannot read ";
constexpr std::string_view kCannotWrite = "cannot write ";

constexpr std::string_view kTypeLink = "link";
constexpr std::string_view kTypeDir = "dir";
constexpr std::string_view kTypeFile = "file";

// Permission bits an explicit "mode" may set, and those a replaced file carries over: set-id
// bits are not carried, since the new file may belong to another owner than the old one.
constexpr mode_t kModeBits = 07777;
constexpr mode_t kKeptModeBits = 0777;
// New files and folders get the usual permissions less the process's umask, as open(2) and
// mkdir(2) apply it.
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kNewFolderMode = 0777;
constexpr int kTempNameAttempts = 100;

std::string concat(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b);
    return out;
}

std::string withReason(std::string_view prefix, const std::string& path, int error) {
    return concat(prefix, path) + ": " + Shell::errorDescription(error);
}

// ---- Attributes ----

std::int64_t mtimeMilliseconds(const struct stat& st) {
#if defined(__APPLE__)
    const timespec& t = st.st_mtimespec;
#else
    const timespec& t = st.st_mtim;
#endif
    // Exact integer rounding of seconds + nanoseconds to the nearest millisecond, halves away
    // from zero; tv_nsec is always in [0, 1e9), so the fraction below is never negative.
    constexpr std::int64_t kNanosPerMilli = 1000000;
    const std::int64_t whole = static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / kNanosPerMilli;
    const std::int64_t fraction = t.tv_nsec % kNanosPerMilli;
    const std::int64_t half = kNanosPerMilli / 2;
    const bool negative = whole < 0;
    if (fraction > half || (fraction == half && !negative)) return whole + 1;
    return whole;
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- Listing ----

struct PendingFolder {
    std::string path;
    std::string relativeName;
    std::int64_t level;
};

// The folder's item names (hidden ones included) in byte order; none when it cannot be read.
std::vector<std::string> sortedNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* item = ::readdir(dir)) {
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

JSONValue entryObject(std::string name, const std::string& fullPath, bool folder) {
    std::string_view type = folder ? kTypeDir : kTypeFile;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    struct stat own {};
    if (::lstat(fullPath.c_str(), &own) == 0) {
        if (S_ISLNK(own.st_mode)) type = kTypeLink;
        size = static_cast<std::int64_t>(own.st_size);
        mtime = mtimeMilliseconds(own);
    }
    return JSONValue(JSONValue::Object{
        {"name", JSONValue(std::move(name))},
        {"type", JSONValue(type)},
        {"size", JSONValue::integer(size)},
        {"mtime", JSONValue::integer(mtime)},
    });
}

// ---- Reading ----

// Reads up to size bytes at offset, fewer only at end of file; the errno on failure.
struct ReadResult {
    std::size_t count = 0;
    int error = 0;
};

ReadResult readAt(int fd, std::uint8_t* buffer, std::size_t size, off_t offset) {
    ReadResult result;
    while (result.count < size) {
        const ssize_t n = ::pread(fd, buffer + result.count, size - result.count,
                                  offset + static_cast<off_t>(result.count));
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            return result;
        }
        if (n == 0) break;
        result.count += static_cast<std::size_t>(n);
    }
    return result;
}

// One piece-sized buffer per thread, kept between reads: a fresh half-megabyte allocation per
// read is handed back to the system and faulted in again page by page, which costs more than
// the read itself.
std::uint8_t* readBuffer() {
    thread_local const auto buffer =
        std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(kReadPieceBytes));
    return buffer.get();
}

JSONValue readReply(std::string data, std::int64_t size, bool eof) {
    // Emplaced rather than brace-initialised: an initializer list would copy the data text.
    JSONValue::Object reply;
    reply.emplace("data", JSONValue(std::move(data)));
    reply.emplace("size", JSONValue::integer(size));
    reply.emplace("eof", JSONValue(eof));
    return JSONValue(std::move(reply));
}

// The texts around the members of a read's reply, in canonical order:
// {"id":…,"r":{"data":"…","eof":…,"size":…}}. Standard Base64 needs no escape.
constexpr std::string_view kReplyHead = R"({"id":)";
constexpr std::string_view kReplyData = R"(,"r":{"data":")";
constexpr std::string_view kReplyEof = R"(","eof":)";
constexpr std::string_view kReplySize = R"(,"size":)";
constexpr std::string_view kReplyEnd = "}}";
// Room for the id's escapes, the literals and the size's digits.
constexpr std::size_t kReplyRoom = 96;

// The reply to a read written as its wire text directly, the Base64 of the bytes straight into
// its place: the same bytes as the canonical text of the reply, without building it first.
RPCOutbound writtenReadReply(const std::string& id, const std::uint8_t* bytes, std::size_t count,
                             std::int64_t size, bool eof) {
    std::string text;
    text.reserve(kReplyRoom + 2 * id.size() + (count + 2) / 3 * 4);
    text += kReplyHead;
    CanonicalJSON::appendQuoted(text, id);
    text += kReplyData;
    Base64URL::appendStandard(text, bytes, count);
    text += kReplyEof;
    text += eof ? "true" : "false";
    text += kReplySize;
    CanonicalJSON::appendNumber(text, static_cast<double>(size));
    text += kReplyEnd;
    return RPCOutbound::written(RPCOutbound::Kind::response, id, std::move(text));
}

// ---- Writing ----

bool isStandardDigit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard Base64 in which every character outside the alphabet (and '=') is skipped; what
// remains must be whole padded groups, with '=' only at the end. Only text holding such stray
// characters gets here, so text that leaves nothing was made of them alone and is refused.
std::optional<Base64URL::Bytes> decodeSkippingUnknown(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        if (isStandardDigit(c) || c == '=') kept += c;
    }
    const std::size_t padStart = kept.find('=');
    const bool padOnlyAtEnd = padStart == std::string::npos ||
                              (padStart + 2 >= kept.size() && kept.find_first_not_of('=', padStart) == std::string::npos);
    if (kept.empty() || kept.size() % 4 != 0 || !padOnlyAtEnd) return std::nullopt;
    return Base64URL::decode(kept);
}

// The bytes of "data": the URL-safe alphabet when it holds '-' or '_'; otherwise standard Base64,
// padded or not, with white space dropped and, failing that, any other stray characters skipped.
// Empty or white-space-only text is thus zero bytes (an empty file), while text of nothing but
// characters outside the alphabets is refused.
std::optional<Base64URL::Bytes> decodePayload(std::string_view text) {
    // Two single-character searches: find_first_of would look each character up in the set,
    // one call per character of a text of hundreds of kilobytes.
    if (text.find('-') != std::string_view::npos || text.find('_') != std::string_view::npos) {
        return Base64URL::decode(text);
    }
    // Clean text (digits, padding, white space) is taken as is, with or without padding.
    if (auto bytes = Base64URL::decode(text)) return bytes;
    return decodeSkippingUnknown(text);
}

// Writes all bytes; 0 or the errno of the failing write.
int writeAll(int fd, const Base64URL::Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

std::optional<mode_t> requestedMode(const RPCRequest& request) {
    const auto mode = request.integer("mode");
    if (!mode || *mode < 0 || *mode > static_cast<std::int64_t>(kModeBits)) return std::nullopt;
    return static_cast<mode_t>(*mode);
}

// Appending is one O_APPEND write, so concurrent appenders never overwrite each other.
int appendBytes(const std::string& path, const Base64URL::Bytes& bytes, std::optional<mode_t> mode) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kNewFileMode));
    if (!fd.valid()) return errno;
    if (const int error = writeAll(fd.get(), bytes)) return error;
    if (mode) (void)::fchmod(fd.get(), *mode);
    return fd.close() ? 0 : errno;
}

// A symbolic link is written through to the file it leads to, so the link survives; a dangling
// link cannot be resolved and is replaced like any other item.
std::string writeDestination(const std::string& path) {
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0 || !S_ISLNK(own.st_mode)) return path;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string destination(resolved);
    std::free(resolved);
    return destination;
}

std::string folderOf(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? std::string(".") : parent;
}

// Creates the missing folders down to folder, outermost first, and gives those it created. A
// failure stops it quietly: the write into the folder then reports it.
std::vector<std::string> createMissingFolders(const std::string& folder) {
    std::vector<std::filesystem::path> missing;
    std::error_code error;
    for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
        if (std::filesystem::exists(std::filesystem::symlink_status(at, error))) break;
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    std::vector<std::string> created;
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        if (::mkdir(at->c_str(), kNewFolderMode) != 0) break;
        created.push_back(at->string());
    }
    return created;
}

// Takes away the folders a failed write created, innermost first, so that it leaves nothing
// behind; one that has received something meanwhile is not empty and stays.
void removeFolders(const std::vector<std::string>& created) {
    for (auto folder = created.rbegin(); folder != created.rend(); ++folder) (void)::rmdir(folder->c_str());
}

// A fresh, exclusively created file in folder; the process id and a counter keep names apart
// between processes and threads, and a leftover from an earlier process is stepped over.
std::optional<std::string> createTempFile(const std::string& folder, int& fd, int& error) {
    static std::atomic<unsigned long> counter{0};
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        std::string name = folder + "/.quillory-put-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1)) + ".tmp";
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
        if (fd >= 0) return name;
        if (errno != EEXIST) break;
    }
    error = errno;
    return std::nullopt;
}

void syncFolder(const std::string& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) (void)::fsync(fd.get());
}

// Writes into a temporary file beside the target, syncs it and renames it over the target;
// any failure removes the temporary file and leaves the target as it was.
int replaceWhole(const std::string& path, const Base64URL::Bytes& bytes, std::optional<mode_t> mode) {
    const std::string destination = writeDestination(path);
    const std::string folder = folderOf(destination);
    struct stat old {};
    const bool replacesFile = ::stat(destination.c_str(), &old) == 0 && S_ISREG(old.st_mode);

    int rawFd = -1;
    int error = 0;
    const auto temp = createTempFile(folder, rawFd, error);
    if (!temp) return error;
    FileDescriptor fd(rawFd);
    error = writeAll(fd.get(), bytes);
    if (error == 0) {
        if (replacesFile) {
            (void)::fchown(fd.get(), old.st_uid, old.st_gid);
            (void)::fchmod(fd.get(), old.st_mode & kKeptModeBits);
        }
        if (mode) (void)::fchmod(fd.get(), *mode);
        if (::fsync(fd.get()) != 0) error = errno;
    }
    if (const int closeError = fd.close() ? 0 : errno; error == 0) error = closeError;
    if (error == 0 && ::rename(temp->c_str(), destination.c_str()) != 0) error = errno;
    if (error != 0) {
        (void)::unlink(temp->c_str());
        return error;
    }
    syncFolder(folder);
    return 0;
}

}  // namespace

RPCOutbound fileList(const RPCRequest& request) {
    const auto path = request.string("path");
    if (!path || path->empty()) {
        return RPCOutbound::fail(request.id, RPCErrorCode::badParams, std::string(kListNeedsPath));
    }
    const std::string root = Shell::expandPath(*path);
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        return RPCOutbound::fail(request.id, RPCErrorCode::enoent, concat(kNoSuchFolder, *path));
    }
    if (!S_ISDIR(st.st_mode)) {
        return RPCOutbound::fail(request.id, RPCErrorCode::badParams, concat(*path, kIsAFile));
    }
    const std::int64_t depth = std::clamp<std::int64_t>(request.integer("depth").value_or(1), 1, kListMaxDepth);

    JSONValue::Array entries;
    std::deque<PendingFolder> queue{{root, "", 1}};
    while (!queue.empty() && entries.size() < kListEntryLimit) {
        const PendingFolder folder = std::move(queue.front());
        queue.pop_front();
        for (const std::string& name : sortedNames(folder.path)) {
            if (entries.size() == kListEntryLimit) break;
            std::string fullPath = folder.path + "/" + name;
            std::string relativeName = folder.relativeName.empty() ? name : folder.relativeName + "/" + name;
            const bool folderItem = isFolder(fullPath);
            if (folderItem && folder.level < depth) {
                queue.push_back({fullPath, relativeName, folder.level + 1});
            }
            entries.push_back(entryObject(std::move(relativeName), fullPath, folderItem));
        }
    }
    JSONValue::Object reply;
    reply.emplace("entries", JSONValue(std::move(entries)));
    return RPCOutbound::response(request.id, JSONValue(std::move(reply)));
}

RPCOutbound fileGet(const RPCRequest& request) {
    const auto path = request.string("path");
    if (!path || path->empty()) {
        return RPCOutbound::fail(request.id, RPCErrorCode::badParams, std::string(kGetNeedsPath));
    }
    const std::string target = Shell::expandPath(*path);
    // Following a link here makes "size" the size of what is read, so "eof" is never early.
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        const int error = errno;
        const bool missing = error == ENOENT || error == ENOTDIR || error == ELOOP;
        if (missing) return RPCOutbound::fail(request.id, RPCErrorCode::enoent, concat(kNoSuchFile, *path));
        return RPCOutbound::fail(request.id, RPCErrorCode::eio, concat(kCannotStat, *path));
    }
    if (S_ISDIR(st.st_mode)) {
        return RPCOutbound::fail(request.id, RPCErrorCode::badParams, concat(*path, kIsAFolder));
    }
    const auto size = static_cast<std::int64_t>(st.st_size);
    const std::int64_t offset = std::max<std::int64_t>(request.integer("offset").value_or(0), 0);
    const std::int64_t length = std::min(request.integer("length").value_or(kReadPieceBytes), kReadPieceBytes);
    if (offset > size) return RPCOutbound::response(request.id, readReply(std::string(), size, true));

    // Non-blocking so that opening a FIFO without a writer does not hold the thread; the
    // positioned read below then fails on it ("Illegal seek"), answered as "cannot read".
    FileDescriptor fd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return RPCOutbound::fail(request.id, RPCErrorCode::eio, withReason(kCannotRead, *path, errno));
    }
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(length, 0));
    std::uint8_t* buffer = readBuffer();
    const ReadResult read = readAt(fd.get(), buffer, wanted, static_cast<off_t>(offset));
    if (read.error != 0) {
        return RPCOutbound::fail(request.id, RPCErrorCode::eio, withReason(kCannotRead, *path, read.error));
    }
    fd.close();
    const bool eof = offset + static_cast<std::int64_t>(read.count) >= size;
    return writtenReadReply(request.id, buffer, read.count, size, eof);
}

RPCOutbound filePut(const RPCRequest& request) {
    const auto path = request.string("path");
    if (!path || path->empty()) {
        return RPCOutbound::fail(request.id, RPCErrorCode::badParams, std::string(kPutNeedsPath));
    }
    // Borrowed rather than copied: the text may be hundreds of kilobytes.
    const JSONValue* data = request.params["data"];
    const std::string* text = data != nullptr ? data->stringPointer() : nullptr;
    if (text == nullptr) {
        return RPCOutbound::fail(request.id, RPCErrorCode::badParams, std::string(kPutNeedsData));
    }
    const auto bytes = decodePayload(*text);
    if (!bytes) return RPCOutbound::fail(request.id, RPCErrorCode::badParams, std::string(kPutNeedsData));

    const std::string target = Shell::expandPath(*path);
    const std::vector<std::string> createdFolders = createMissingFolders(folderOf(target));

    const auto mode = requestedMode(request);
    const int error = request.boolean("append").value_or(false) ? appendBytes(target, *bytes, mode)
                                                                : replaceWhole(target, *bytes, mode);
    if (error != 0) {
        removeFolders(createdFolders);
        return RPCOutbound::fail(request.id, RPCErrorCode::eio, withReason(kCannotWrite, *path, error));
    }
    return RPCOutbound::response(
        request.id, JSONValue(JSONValue::Object{{"bytes", JSONValue::integer(static_cast<std::int64_t>(bytes->size()))}}));
}

}  // namespace quillory::Methods
