#include "app/methods/file_methods.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/methods/path_opener.h"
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
constexpr std::string_view kListMethod = "fs.ls";
constexpr std::string_view kGetMethod = "fs.get";
constexpr std::string_view kPutMethod = "fs.put";
constexpr std::string_view kMustBeAbsolute = " path must be absolute";
constexpr std::string_view kLeadsOutside = " leads outside the allowed folder ";
constexpr std::string_view kCannotTellWhere = "cannot tell where this leads: ";
constexpr std::string_view kPutBadPart = R"(fs.put part must be "first", "middle" or "last")";
constexpr std::string_view kPutFirstAppends = R"(fs.put part "first" must not append)";
constexpr std::string_view kPutLaterReplaces = R"(fs.put parts after "first" must append)";
constexpr std::string_view kFirstPieceMissing = "the transfer's first piece is missing";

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

// ---- Paths ----

// A request's failure before any reply is made.
struct Failure {
    RPCErrorCode code;
    std::string message;
};

RPCOutbound failed(const RPCRequest& request, Failure failure) {
    return RPCOutbound::fail(request.id, failure.code, std::move(failure.message));
}

// How a method words a file it cannot open: a missing one, and any other failure.
struct OpenFailureTexts {
    std::string_view missing;
    RPCErrorCode otherCode;
    std::string_view other;
};

constexpr OpenFailureTexts kListOpenFailure{kNoSuchFolder, RPCErrorCode::enoent, kNoSuchFolder};
constexpr OpenFailureTexts kGetOpenFailure{kNoSuchFile, RPCErrorCode::eio, kCannotStat};

// The path with a leading "~" or "~/" expanded; any other text as it is.
std::string expandedPath(const std::string& path) {
    if (path == "~" || path.starts_with("~/")) return Shell::expandPath(path);
    return path;
}

Failure leadsOutside(const std::string& sent, const FileAccess& access) {
    return {RPCErrorCode::policy, sent + std::string(kLeadsOutside) + access.within.value_or("/")};
}

// What of the path lies beneath the root the request is opened from: the allowed folder, or "/".
std::variant<std::string, Failure> relativeOf(std::string_view method, const std::string& sent,
                                              const FileAccess& access) {
    const std::string target = expandedPath(sent);
    if (!target.starts_with('/')) return Failure{RPCErrorCode::badParams, concat(method, kMustBeAbsolute)};
    std::optional<std::string> relative = PathOpener::relativeTo(target, access.within.value_or("/"));
    if (!relative) return leadsOutside(sent, access);
    return std::move(*relative);
}

std::variant<PathOpener::Root, int> rootOf(const FileAccess& access) {
    if (!access.within) return PathOpener::Root::everything();
    return PathOpener::Root::beneath(*access.within);
}

// The deny rule covering what fd refers to (with name below it, when given). A place whose real
// path cannot be told is refused: it could be anywhere.
std::optional<Failure> deniedAt(const FileAccess& access, const std::string& sent, int fd, std::string_view name = {}) {
    if (!access.denyRule) return std::nullopt;
    std::optional<std::string> real = PathOpener::realPath(fd);
    if (!real) return Failure{RPCErrorCode::policy, concat(kCannotTellWhere, sent)};
    if (!name.empty()) {
        if (!real->ends_with('/')) *real += '/';
        *real += name;
    }
    if (std::optional<std::string> rule = access.denyRule(*real)) return Failure{RPCErrorCode::policy, std::move(*rule)};
    return std::nullopt;
}

Failure openFailure(int error, const std::string& sent, const FileAccess& access, const OpenFailureTexts& texts) {
    if (error == EXDEV) return leadsOutside(sent, access);
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) return {RPCErrorCode::enoent, concat(texts.missing, sent)};
    return {texts.otherCode, concat(texts.other, sent)};
}

// Opens what relative leads to beneath root as O_PATH (whatever it is, nothing read yet, a link
// at the end followed) and judges what was opened. The caller owns the descriptor.
std::variant<int, Failure> openJudged(const PathOpener::Root& root, const std::string& relative, const std::string& sent,
                                      const FileAccess& access, const OpenFailureTexts& texts) {
    const int fd = root.open(relative, O_PATH);
    if (fd < 0) return openFailure(errno, sent, access, texts);
    if (std::optional<Failure> denied = deniedAt(access, sent, fd)) {
        ::close(fd);
        return std::move(*denied);
    }
    return fd;
}

// ---- Listing ----

struct PendingFolder {
    std::string relative;  // beneath the root the listing is opened from
    std::string relativeName;
    std::int64_t level;
};

// An item of a folder with its own attributes (a link's, not its target's); stated is false when
// they could not be read.
struct FolderItem {
    std::string name;
    struct stat own {};
    bool stated = false;
};

// The items of the folder (an O_PATH descriptor; hidden ones included) in byte order of their
// names; none when it cannot be read.
std::vector<FolderItem> sortedItems(int folder) {
    std::vector<FolderItem> items;
    const int fd = folder < 0 ? -1 : ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return items;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return items;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        FolderItem item{std::string(name)};
        item.stated = ::fstatat(::dirfd(dir), entry->d_name, &item.own, AT_SYMLINK_NOFOLLOW) == 0;
        items.push_back(std::move(item));
    }
    ::closedir(dir);
    std::sort(items.begin(), items.end(), [](const FolderItem& a, const FolderItem& b) { return a.name < b.name; });
    return items;
}

JSONValue entryObject(std::string name, const FolderItem& item) {
    std::string_view type = kTypeFile;
    if (item.stated && S_ISLNK(item.own.st_mode)) type = kTypeLink;
    if (item.stated && S_ISDIR(item.own.st_mode)) type = kTypeDir;
    return JSONValue(JSONValue::Object{
        {"name", JSONValue(std::move(name))},
        {"type", JSONValue(type)},
        {"size", JSONValue::integer(item.stated ? static_cast<std::int64_t>(item.own.st_size) : 0)},
        {"mtime", JSONValue::integer(item.stated ? mtimeMilliseconds(item.own) : 0)},
    });
}

// A folder, or a link that may lead to one: worth opening when the depth allows.
bool mayBeFolder(const FolderItem& item) {
    return item.stated && (S_ISDIR(item.own.st_mode) || S_ISLNK(item.own.st_mode));
}

// Opens a folder to list beneath root; -1 when it cannot be opened, is no folder, leads out of
// the allowed folder or lies under a deny rule: it is listed, but not what it holds.
int openListedFolder(const PathOpener::Root& root, const std::string& relative, const FileAccess& access) {
    const int fd = root.open(relative, O_PATH | O_DIRECTORY);
    if (fd < 0) return -1;
    if (deniedAt(access, relative, fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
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

// Creates the missing folders down to folder (absolute), outermost first, and gives those it
// created. A failure stops it quietly: opening the folder then reports it.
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

// Takes away folders made for a failed write, innermost first; one that has received something
// meanwhile is not empty and stays.
void removeFolders(const std::vector<std::string>& created) {
    for (auto folder = created.rbegin(); folder != created.rend(); ++folder) (void)::rmdir(folder->c_str());
}

// The part of the file system a write may reach, the way to its folder opened name by name from
// the root (so that a link on the way is followed only as the root allows), and the file's name in
// that folder. The folder stays open from the checks to the write: nothing swapped in on the way
// meanwhile can lead the write elsewhere.
class WritePlace {
public:
    WritePlace(const std::string& sent, const FileAccess& access) : sent_(sent), access_(access) {}
    WritePlace(const WritePlace&) = delete;
    WritePlace& operator=(const WritePlace&) = delete;

    // Finds where relative (beneath the root) is written, making the missing folders on the way
    // when create; a failure when it cannot be reached or may not be written. A link at the end is
    // written through: the place is then the file it leads to.
    std::optional<Failure> find(const std::string& relative, bool create) {
        std::optional<Failure> failure = locate(relative, create);
        if (failure) removeCreatedFolders();
        return failure;
    }

    int folder() const { return folders_.back().get(); }
    const std::string& name() const { return name_; }

    // Takes away the folders find made, innermost first; one that has received something meanwhile
    // is not empty and stays.
    void removeCreatedFolders() {
        for (auto made = created_.rbegin(); made != created_.rend(); ++made) {
            (void)::unlinkat(folders_[made->first].get(), made->second.c_str(), AT_REMOVEDIR);
        }
        created_.clear();
        removeFolders(createdAbove_);
        createdAbove_.clear();
    }

private:
    std::optional<Failure> locate(const std::string& relative, bool create) {
        const std::string_view lastName = std::string_view(relative).substr(relative.rfind('/') + 1);
        if (lastName.empty() || lastName == "." || lastName == "..") return cannotWrite(EISDIR);
        std::vector<std::string> folderNames = PathOpener::namesOf(relative);
        name_ = std::move(folderNames.back());
        folderNames.pop_back();
        if (std::optional<Failure> failure = openRoot(folderNames, create)) return failure;
        if (std::optional<Failure> failure = openFolders(folderNames, create)) return failure;
        struct stat own {};
        const bool link = ::fstatat(folder(), name_.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
        if (std::optional<Failure> denied = deniedAt(access_, sent_, folder(), name_)) return denied;
        return link ? followLink(relative) : std::nullopt;
    }

    Failure cannotWrite(int error) const {
        if (error == EXDEV) return leadsOutside(sent_, access_);
        return {RPCErrorCode::eio, withReason(kCannotWrite, sent_, error)};
    }

    // The allowed folder (made when missing and create, as any folder on the way), or "/".
    std::optional<Failure> openRoot(const std::vector<std::string>& folderNames, bool create) {
        std::variant<PathOpener::Root, int> root = rootOf(access_);
        if (create && std::holds_alternative<int>(root) && std::get<int>(root) == ENOENT) {
            std::error_code ignored;
            std::filesystem::path predicted = std::filesystem::weakly_canonical(*access_.within, ignored);
            for (const std::string& name : folderNames) predicted /= name;
            if (std::optional<Failure> denied = deniedPath(predicted / name_)) return denied;
            createdAbove_ = createMissingFolders(*access_.within);
            root = rootOf(access_);
        }
        if (const int* error = std::get_if<int>(&root)) return cannotWrite(*error);
        root_.emplace(std::move(std::get<PathOpener::Root>(root)));
        folders_.emplace_back(root_->open(".", O_PATH | O_DIRECTORY));
        if (!folders_.back().valid()) return cannotWrite(errno);
        return std::nullopt;
    }

    // Opens each folder on the way from the root, making a missing one when create; before the
    // first is made, the deny rules see where the file will be.
    std::optional<Failure> openFolders(const std::vector<std::string>& folderNames, bool create) {
        std::string walked = ".";
        for (std::size_t i = 0; i < folderNames.size(); ++i) {
            const std::string& name = folderNames[i];
            walked += "/" + name;
            int fd = root_->open(walked, O_PATH | O_DIRECTORY);
            if (fd < 0 && errno == ENOENT && create) {
                const int missing = errno;
                if (created_.empty()) {
                    if (std::optional<Failure> denied = deniedBeyond(folderNames, i)) return denied;
                }
                if (::mkdirat(folder(), name.c_str(), kNewFolderMode) == 0) {
                    created_.emplace_back(folders_.size() - 1, name);
                    fd = ::openat(folder(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                } else {
                    // Made meanwhile by another writer, or a link that leads nowhere: look again.
                    fd = root_->open(walked, O_PATH | O_DIRECTORY);
                    if (fd < 0 && errno == EEXIST) errno = missing;
                }
            }
            if (fd < 0) return cannotWrite(errno);
            folders_.emplace_back(fd);
        }
        return std::nullopt;
    }

    // The deny rule covering the file to be written, seen from the last folder that exists.
    std::optional<Failure> deniedBeyond(const std::vector<std::string>& folderNames, std::size_t firstMissing) const {
        if (!access_.denyRule) return std::nullopt;
        std::optional<std::string> real = PathOpener::realPath(folder());
        if (!real) return Failure{RPCErrorCode::policy, concat(kCannotTellWhere, sent_)};
        std::filesystem::path predicted = *real;
        for (std::size_t i = firstMissing; i < folderNames.size(); ++i) predicted /= folderNames[i];
        return deniedPath(predicted / name_);
    }

    std::optional<Failure> deniedPath(const std::filesystem::path& real) const {
        if (!access_.denyRule) return std::nullopt;
        if (std::optional<std::string> rule = access_.denyRule(real.string())) {
            return Failure{RPCErrorCode::policy, std::move(*rule)};
        }
        return std::nullopt;
    }

    // The link at the end is written through: the place becomes the file it leads to, beneath the
    // root as well. One that leads nowhere is replaced like any other item.
    std::optional<Failure> followLink(const std::string& relative) {
        const int fd = root_->open(relative, O_PATH);
        if (fd < 0) return errno == ENOENT ? std::nullopt : std::optional<Failure>(cannotWrite(errno));
        const FileDescriptor through(fd);
        const std::optional<std::string> real = PathOpener::realPath(through.get());
        const std::optional<std::string> rootReal = root_->realPath();
        if (!real || !rootReal) return Failure{RPCErrorCode::policy, concat(kCannotTellWhere, sent_)};
        const std::filesystem::path destination = *real;
        const std::optional<std::string> folderBeneath =
            PathOpener::relativeTo(destination.parent_path().string(), *rootReal);
        if (!folderBeneath) return leadsOutside(sent_, access_);
        folders_.emplace_back(root_->open(*folderBeneath, O_PATH | O_DIRECTORY));
        if (!folders_.back().valid()) return cannotWrite(errno);
        name_ = destination.filename().string();
        return deniedAt(access_, sent_, folder(), name_);
    }

    const std::string& sent_;
    const FileAccess& access_;
    std::optional<PathOpener::Root> root_;
    // Every folder opened on the way; the write's own is the last.
    std::deque<FileDescriptor> folders_;
    // The folders find made beneath the root: the place of the folder holding each in folders_,
    // and its name.
    std::vector<std::pair<std::size_t, std::string>> created_;
    // Those it made on the way to the allowed folder itself, outermost first.
    std::vector<std::string> createdAbove_;
    std::string name_;
};

// ---- Whole writes and appends ----

// The permission bits (and, where allowed, the owner) a file written over old gets: old's own,
// without set-id bits, unless "mode" says otherwise.
void giveAttributes(int fd, const struct stat* old, std::optional<mode_t> mode) {
    if (old != nullptr) {
        (void)::fchown(fd, old->st_uid, old->st_gid);
        (void)::fchmod(fd, old->st_mode & kKeptModeBits);
    }
    if (mode) (void)::fchmod(fd, *mode);
}

// The regular file name in folder, which a write replaces; none when there is none.
std::optional<struct stat> replacedFile(int folder, const std::string& name) {
    struct stat old {};
    if (::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode)) return std::nullopt;
    return old;
}

// Appending is one O_APPEND write, so concurrent appenders never overwrite each other.
int appendBytes(int folder, const std::string& name, const Base64URL::Bytes& bytes, std::optional<mode_t> mode) {
    FileDescriptor fd(::openat(folder, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kNewFileMode));
    if (!fd.valid()) return errno;
    if (const int error = writeAll(fd.get(), bytes)) return error;
    if (mode) (void)::fchmod(fd.get(), *mode);
    return fd.close() ? 0 : errno;
}

// A fresh, exclusively created file in folder; the process id and a counter keep names apart
// between processes and threads, and a leftover from an earlier process is stepped over.
std::optional<std::string> createTempFile(int folder, int& fd, int& error) {
    static std::atomic<unsigned long> counter{0};
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        std::string name = ".quillory-put-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".tmp";
        fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
        if (fd >= 0) return name;
        if (errno != EEXIST) break;
    }
    error = errno;
    return std::nullopt;
}

void syncFolder(int folder) {
    FileDescriptor fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) (void)::fsync(fd.get());
}

// Syncs and closes fd, then renames from over to in folder; 0 or the errno of the first failure.
int syncAndRename(FileDescriptor& fd, int folder, const std::string& from, const std::string& to) {
    int error = ::fsync(fd.get()) == 0 ? 0 : errno;
    if (const int closeError = fd.close() ? 0 : errno; error == 0) error = closeError;
    if (error == 0 && ::renameat(folder, from.c_str(), folder, to.c_str()) != 0) error = errno;
    if (error == 0) syncFolder(folder);
    return error;
}

// Writes into a temporary file beside the target, syncs it and renames it over the target;
// any failure removes the temporary file and leaves the target as it was.
int replaceWhole(int folder, const std::string& name, const Base64URL::Bytes& bytes, std::optional<mode_t> mode) {
    const std::optional<struct stat> old = replacedFile(folder, name);
    int rawFd = -1;
    int error = 0;
    const auto temp = createTempFile(folder, rawFd, error);
    if (!temp) return error;
    FileDescriptor fd(rawFd);
    error = writeAll(fd.get(), bytes);
    if (error == 0) {
        giveAttributes(fd.get(), old ? &*old : nullptr, mode);
        error = syncAndRename(fd, folder, *temp, name);
    }
    if (error != 0) (void)::unlinkat(folder, temp->c_str(), 0);
    return error;
}

// ---- Transfers in pieces ----

// A whole file sent in pieces builds up in a part file beside it, which replaces it only when the
// last piece has come: until then the old file stays whole, and a transfer that ends early leaves
// nothing under the file's name.
enum class Part { whole, first, middle, last };

struct PartName {
    std::string_view text;
    Part part;
};

constexpr std::array<PartName, 3> kPartNames{{
    {"first", Part::first},
    {"middle", Part::middle},
    {"last", Part::last},
}};

constexpr std::string_view kPartPrefix = ".";
constexpr std::string_view kPartSuffix = ".quillory-part";

// Not an errno (those are positive): a middle or last piece found no part file to add to.
constexpr int kNoFirstPiece = -1;

// The piece "part" names, or why it cannot be: a first piece replaces, the later ones append.
std::variant<Part, Failure> partOf(const RPCRequest& request, bool append) {
    const JSONValue* member = request.params["part"];
    if (member == nullptr) return Part::whole;
    const std::string* text = member->stringPointer();
    for (const PartName& known : kPartNames) {
        if (text == nullptr || *text != known.text) continue;
        const bool first = known.part == Part::first;
        if (first == append) {
            return Failure{RPCErrorCode::badParams, std::string(first ? kPutFirstAppends : kPutLaterReplaces)};
        }
        return known.part;
    }
    return Failure{RPCErrorCode::badParams, std::string(kPutBadPart)};
}

// The part file's name: the file's own, hidden and marked; cut short where the whole would be
// longer than a name may be, so that a file of any name can be sent in pieces.
std::string partFileName(const std::string& name) {
    const std::size_t room = NAME_MAX - kPartPrefix.size() - kPartSuffix.size();
    return concat(kPartPrefix, std::string_view(name).substr(0, room)) + std::string(kPartSuffix);
}

// Starts the part file afresh. A stale one is removed rather than truncated: whatever holds that
// name (a link, another name of some file) is nothing this write may change. It gets the replaced
// file's permission bits (or "mode") before the first byte, so the content is never more exposed
// than the file it is to become. The last piece sets them again, with its own "mode".
int writeFirstPiece(int folder, const std::string& name, const Base64URL::Bytes& bytes, std::optional<mode_t> mode) {
    const std::string part = partFileName(name);
    (void)::unlinkat(folder, part.c_str(), 0);
    FileDescriptor fd(::openat(folder, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode));
    if (!fd.valid()) return errno;
    const std::optional<struct stat> old = replacedFile(folder, name);
    if (old) (void)::fchmod(fd.get(), old->st_mode & kKeptModeBits);
    // Set-id bits only once the file is whole.
    if (mode) (void)::fchmod(fd.get(), *mode & kKeptModeBits);
    if (const int error = writeAll(fd.get(), bytes)) return error;
    return fd.close() ? 0 : errno;
}

// Opens the part file the first piece made, to add to it; -1 when there is none. Anything else under
// its name (a link, a file with other names too, a FIFO) is not the one the first piece made.
int openPartFile(int folder, const std::string& part) {
    const int fd = ::openat(folder, part.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) return fd;
    ::close(fd);
    return -1;
}

// Adds a middle or last piece; the last then gives the part file the attributes a whole write
// would, and renames it over the file.
int appendPiece(int folder, const std::string& name, const Base64URL::Bytes& bytes, bool last, std::optional<mode_t> mode) {
    const std::string part = partFileName(name);
    FileDescriptor fd(openPartFile(folder, part));
    if (!fd.valid()) return kNoFirstPiece;
    if (const int error = writeAll(fd.get(), bytes)) return error;
    if (!last) return fd.close() ? 0 : errno;
    const std::optional<struct stat> old = replacedFile(folder, name);
    giveAttributes(fd.get(), old ? &*old : nullptr, mode);
    return syncAndRename(fd, folder, part, name);
}

int writePiece(const WritePlace& place, Part part, bool append, const Base64URL::Bytes& bytes, std::optional<mode_t> mode) {
    switch (part) {
        case Part::whole:
            return append ? appendBytes(place.folder(), place.name(), bytes, mode)
                          : replaceWhole(place.folder(), place.name(), bytes, mode);
        case Part::first:
            return writeFirstPiece(place.folder(), place.name(), bytes, mode);
        case Part::middle:
        case Part::last:
            return appendPiece(place.folder(), place.name(), bytes, part == Part::last, mode);
    }
    return EINVAL;
}

// A piece that fails ends its transfer: the part file goes, so nothing of it stays behind.
void discardPart(const WritePlace& place) {
    (void)::unlinkat(place.folder(), partFileName(place.name()).c_str(), 0);
}

std::string writeFailureReason(int error) {
    return error == kNoFirstPiece ? std::string(kFirstPieceMissing) : Shell::errorDescription(error);
}

}  // namespace

RPCOutbound fileList(const RPCRequest& request, const FileAccess& access) {
    const auto path = request.string("path");
    if (!path || path->empty()) {
        return RPCOutbound::fail(request.id, RPCErrorCode::badParams, std::string(kListNeedsPath));
    }
    auto relative = relativeOf(kListMethod, *path, access);
    if (auto* failure = std::get_if<Failure>(&relative)) return failed(request, std::move(*failure));
    auto root = rootOf(access);
    if (const int* error = std::get_if<int>(&root)) return failed(request, openFailure(*error, *path, access, kListOpenFailure));
    const PathOpener::Root& from = std::get<PathOpener::Root>(root);
    auto opened = openJudged(from, std::get<std::string>(relative), *path, access, kListOpenFailure);
    if (auto* failure = std::get_if<Failure>(&opened)) return failed(request, std::move(*failure));
    const FileDescriptor top(std::get<int>(opened));
    struct stat st {};
    if (::fstat(top.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return RPCOutbound::fail(request.id, RPCErrorCode::badParams, concat(*path, kIsAFile));
    }
    const std::int64_t depth = std::clamp<std::int64_t>(request.integer("depth").value_or(1), 1, kListMaxDepth);

    JSONValue::Array entries;
    std::deque<PendingFolder> queue{{std::move(std::get<std::string>(relative)), "", 1}};
    while (!queue.empty() && entries.size() < kListEntryLimit) {
        const PendingFolder folder = std::move(queue.front());
        queue.pop_front();
        const FileDescriptor fd(openListedFolder(from, folder.relative, access));
        for (const FolderItem& item : sortedItems(fd.get())) {
            if (entries.size() == kListEntryLimit) break;
            std::string relativeName = folder.relativeName.empty() ? item.name : folder.relativeName + "/" + item.name;
            if (mayBeFolder(item) && folder.level < depth) {
                queue.push_back({folder.relative + "/" + item.name, relativeName, folder.level + 1});
            }
            entries.push_back(entryObject(std::move(relativeName), item));
        }
    }
    JSONValue::Object reply;
    reply.emplace("entries", JSONValue(std::move(entries)));
    return RPCOutbound::response(request.id, JSONValue(std::move(reply)));
}

RPCOutbound fileGet(const RPCRequest& request, const FileAccess& access) {
    const auto path = request.string("path");
    if (!path || path->empty()) {
        return RPCOutbound::fail(request.id, RPCErrorCode::badParams, std::string(kGetNeedsPath));
    }
    auto relative = relativeOf(kGetMethod, *path, access);
    if (auto* failure = std::get_if<Failure>(&relative)) return failed(request, std::move(*failure));
    auto root = rootOf(access);
    if (const int* error = std::get_if<int>(&root)) return failed(request, openFailure(*error, *path, access, kGetOpenFailure));
    // Opened as O_PATH, so that a socket or a FIFO is judged and measured without being read: a
    // link is followed, making "size" the size of what is read, so "eof" is never early.
    auto opened = openJudged(std::get<PathOpener::Root>(root), std::get<std::string>(relative), *path, access, kGetOpenFailure);
    if (auto* failure = std::get_if<Failure>(&opened)) return failed(request, std::move(*failure));
    const FileDescriptor file(std::get<int>(opened));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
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
    FileDescriptor fd(PathOpener::reopen(file.get(), O_RDONLY | O_NONBLOCK));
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

RPCOutbound filePut(const RPCRequest& request, const FileAccess& access) {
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
    auto relative = relativeOf(kPutMethod, *path, access);
    if (auto* failure = std::get_if<Failure>(&relative)) return failed(request, std::move(*failure));
    const bool append = request.boolean("append").value_or(false);
    const auto part = partOf(request, append);
    if (const auto* failure = std::get_if<Failure>(&part)) return failed(request, *failure);
    const Part piece = std::get<Part>(part);

    WritePlace place(*path, access);
    const auto bytes = decodePayload(*text);
    if (!bytes) {
        if (piece != Part::whole && !place.find(std::get<std::string>(relative), false)) discardPart(place);
        return RPCOutbound::fail(request.id, RPCErrorCode::badParams, std::string(kPutNeedsData));
    }
    // Only a write that starts a file makes the folders on the way; a later piece finds them.
    const bool startsFile = piece == Part::whole || piece == Part::first;
    if (auto failure = place.find(std::get<std::string>(relative), startsFile)) return failed(request, std::move(*failure));

    const int error = writePiece(place, piece, append, *bytes, requestedMode(request));
    if (error != 0) {
        if (piece != Part::whole) discardPart(place);
        place.removeCreatedFolders();
        return RPCOutbound::fail(request.id, RPCErrorCode::eio,
                                 concat(kCannotWrite, *path) + ": " + writeFailureReason(error));
    }
    return RPCOutbound::response(
        request.id, JSONValue(JSONValue::Object{{"bytes", JSONValue::integer(static_cast<std::int64_t>(bytes->size()))}}));
}

void abandonTransfer(const RPCRequest& request) {
    const auto path = request.string("path");
    if (!path || path->empty() || !request.params["part"]) return;
    const FileAccess anywhere;
    auto relative = relativeOf(kPutMethod, *path, anywhere);
    if (!std::holds_alternative<std::string>(relative)) return;
    WritePlace place(*path, anywhere);
    if (!place.find(std::get<std::string>(relative), false)) discardPart(place);
}

}  // namespace quillory::Methods
