#include "app/methods/file_methods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base64url.h"
#include "core/json_value.h"
#include "app/methods/path_opener.h"
#include "core/rpc.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_directory.h"

namespace quillory::Methods {
namespace {

namespace fs = std::filesystem;

RPCRequest makeRequest(std::string method, JSONValue::Object params) {
    return RPCRequest{.id = "req-1", .method = std::move(method), .params = JSONValue(std::move(params))};
}

const JSONValue& body(const RPCOutbound& reply) {
    const auto* response = std::get_if<RPCOutbound::Response>(&reply.value());
    if (response == nullptr) {
        const auto& failure = std::get<RPCOutbound::Failure>(reply.value());
        ADD_FAILURE() << "expected a response, got " << failure.code << " / " << failure.message;
        static const JSONValue empty;
        return empty;
    }
    EXPECT_EQ(response->id, "req-1");
    return response->body;
}

// The failure as "CODE / message", or "response" when the call succeeded.
std::string failureText(const RPCOutbound& reply) {
    const auto* failure = std::get_if<RPCOutbound::Failure>(&reply.value());
    if (failure == nullptr) return "response";
    EXPECT_EQ(failure->id, "req-1");
    return failure->code + " / " + failure->message;
}

std::string bytesOf(const Base64URL::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(engine() & 0xFF);
    return out;
}

std::string encodeStandard(const std::string& bytes) {
    return Base64URL::encodeStandard(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// What a reply amounts to, as one line: the failure, the data read, the bytes written or the names
// listed.
std::string outcome(const RPCOutbound& reply) {
    const auto* response = std::get_if<RPCOutbound::Response>(&reply.value());
    if (response == nullptr) return failureText(reply);
    if (const JSONValue* data = response->body["data"]) return "data " + bytesOf(*Base64URL::decode(*data->stringValue()));
    if (const JSONValue* bytes = response->body["bytes"]) return "bytes " + std::to_string(*bytes->intValue());
    std::string names = "entries";
    for (const JSONValue& entry : *response->body["entries"]->arrayValue()) names += " " + *entry["name"]->stringValue();
    return names;
}

RPCOutbound call(const std::string& method, JSONValue::Object params, const FileAccess& access) {
    RPCRequest request = makeRequest(method, std::move(params));
    if (method == "fs.ls") return fileList(request, access);
    if (method == "fs.get") return fileGet(request, access);
    return filePut(request, access);
}

// The request's parameters: the path, some data for a write, and any others.
JSONValue::Object paramsFor(const std::string& method, const std::string& target, JSONValue::Object extra = {}) {
    extra["path"] = JSONValue(target);
    if (method == "fs.put" && extra.find("data") == extra.end()) extra["data"] = JSONValue("aGk=");  // "hi"
    return extra;
}

// While it lives, files are opened as on a kernel without openat2: beneath a folder no link is
// followed at all.
class WithoutOpenat2 {
public:
    explicit WithoutOpenat2(bool active) { PathOpener::pretendOpenat2Missing(active); }
    ~WithoutOpenat2() { PathOpener::pretendOpenat2Missing(false); }
    WithoutOpenat2(const WithoutOpenat2&) = delete;
    WithoutOpenat2& operator=(const WithoutOpenat2&) = delete;
};

// While it lives, the process works in folder (so that /proc/self/cwd leads there).
class InFolder {
public:
    explicit InFolder(const fs::path& folder) : saved_(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(saved_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    fs::path saved_;
};

class FileMethodsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(root_.empty()); }

    std::string path(const std::string& relative) const { return (root_ / relative).string(); }

    void writeFile(const std::string& relative, const std::string& content) const {
        fs::create_directories(fs::path(path(relative)).parent_path());
        std::ofstream out(path(relative), std::ios::binary);
        out << content;
    }

    std::string readFile(const std::string& relative) const { return testing::fileText(path(relative)); }

    mode_t modeOf(const std::string& relative) const {
        struct stat st {};
        EXPECT_EQ(::stat(path(relative).c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    // Names of temporary files a write left behind anywhere below the root.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& item : fs::recursive_directory_iterator(root_)) {
            const std::string name = item.path().filename().string();
            if (name.starts_with(".quillory-put-")) names.push_back(name);
        }
        return names;
    }

    std::vector<std::string> listNames(JSONValue::Object params, const FileAccess& access = {}) const {
        const RPCOutbound reply = fileList(makeRequest("fs.ls", std::move(params)), access);
        std::vector<std::string> names;
        const JSONValue* entries = body(reply)["entries"];
        if (entries == nullptr || entries->arrayValue() == nullptr) return names;
        for (const JSONValue& entry : *entries->arrayValue()) names.push_back(*entry["name"]->stringValue());
        return names;
    }

    const JSONValue* listedEntry(const RPCOutbound& reply, const std::string& name) const {
        for (const JSONValue& entry : *body(reply)["entries"]->arrayValue()) {
            if (entry["name"]->stringValue() == name) return &entry;
        }
        ADD_FAILURE() << "no entry " << name;
        return nullptr;
    }

    RPCOutbound put(const std::string& target, const std::string& data, JSONValue::Object extra = {},
                    const FileAccess& access = {}) const {
        extra["path"] = JSONValue(target);
        extra["data"] = JSONValue(data);
        return filePut(makeRequest("fs.put", std::move(extra)), access);
    }

    RPCOutbound get(const std::string& target, JSONValue::Object extra = {}, const FileAccess& access = {}) const {
        extra["path"] = JSONValue(target);
        return fileGet(makeRequest("fs.get", std::move(extra)), access);
    }

    // One piece of a transfer: "first" replaces, the later ones append.
    RPCOutbound piece(const std::string& target, const std::string& content, const char* part,
                      const FileAccess& access = {}) const {
        return put(target, encodeStandard(content),
                   {{"append", JSONValue(std::string_view(part) != "first")}, {"part", JSONValue(part)}}, access);
    }

    // Where a transfer to relative builds up: beside it, hidden and marked.
    std::string partFile(const std::string& relative) const {
        const fs::path target = path(relative);
        return (target.parent_path() / ("." + target.filename().string() + ".quillory-part")).string();
    }

    // Every item below the root: "dir", "link to <target>", or the file's content.
    std::map<std::string, std::string> tree() const {
        std::map<std::string, std::string> items;
        for (const auto& item : fs::recursive_directory_iterator(root_)) {
            const std::string name = fs::relative(item.path(), root_).string();
            if (item.is_symlink()) items[name] = "link to " + fs::read_symlink(item.path()).string();
            else if (item.is_directory()) items[name] = "dir";
            else items[name] = testing::fileText(item.path());
        }
        return items;
    }

    testing::TemporaryDirectory temp_{"file-methods"};
    const fs::path root_ = temp_.path();
};

// ---- fs.ls ----

TEST_F(FileMethodsTest, ListsBreadthFirstWithSortedNamesAndClampedDepth) {
    for (const char* file : {"b", "a", ".hidden", "Z", "c/d", "c/e/l3/l4/l5/l6", "f/g"}) writeFile(file, "x");
    const std::vector<std::string> level1 = {".hidden", "Z", "a", "b", "c", "f"};
    std::vector<std::string> level2 = level1;
    level2.insert(level2.end(), {"c/d", "c/e", "f/g"});
    std::vector<std::string> level3 = level2;
    level3.push_back("c/e/l3");
    std::vector<std::string> level5 = level3;
    level5.insert(level5.end(), {"c/e/l3/l4", "c/e/l3/l4/l5"});

    struct Case {
        const char* label;
        std::optional<JSONValue> depth;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, level1},
        {"1", JSONValue::integer(1), level1},
        {"2", JSONValue::integer(2), level2},
        {"3", JSONValue::integer(3), level3},
        {"5", JSONValue::integer(5), level5},
        {"9 counts as 5", JSONValue::integer(9), level5},
        {"0 counts as 1", JSONValue::integer(0), level1},
        {"-3 counts as 1", JSONValue::integer(-3), level1},
        {"2.7 truncates to 2", JSONValue(2.7), level2},
        {"text is ignored", JSONValue("3"), level1},
    };
    for (const Case& c : cases) {
        JSONValue::Object params{{"path", JSONValue(root_.string())}};
        if (c.depth) params["depth"] = *c.depth;
        EXPECT_EQ(listNames(params), c.expected) << "depth " << c.label;
    }
}

TEST_F(FileMethodsTest, ListingReportsTypeSizeAndRoundedModificationTime) {
    writeFile("data.bin", std::string(1234, 'q'));
    writeFile("half-up", "");
    writeFile("below-half", "");
    writeFile("sub/inner", "12345");
    fs::create_symlink(path("sub"), path("to-sub"));
    fs::create_symlink(path("data.bin"), path("to-file"));
    fs::create_symlink(path("nowhere"), path("dangling"));

    auto setMtime = [&](const std::string& name, time_t seconds, long nanos) {
        const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    setMtime("half-up", 1700000000, 123500000);
    setMtime("below-half", 1700000000, 123499999);

    const RPCOutbound reply =
        fileList(makeRequest("fs.ls", {{"path", JSONValue(root_.string())}, {"depth", JSONValue::integer(2)}}));

    struct Case {
        const char* name;
        const char* type;
        std::optional<std::int64_t> size;
    };
    const Case cases[] = {
        {"data.bin", "file", 1234},
        {"sub", "dir", std::nullopt},
        {"sub/inner", "file", 5},
        {"to-sub", "link", static_cast<std::int64_t>(path("sub").size())},
        {"to-sub/inner", "file", 5},  // a link to a folder is followed when the depth allows
        {"to-file", "link", static_cast<std::int64_t>(path("data.bin").size())},
        {"dangling", "link", static_cast<std::int64_t>(path("nowhere").size())},
    };
    for (const Case& c : cases) {
        const JSONValue* entry = listedEntry(reply, c.name);
        if (entry == nullptr) continue;
        EXPECT_EQ(entry->objectValue()->size(), 4u) << c.name;
        EXPECT_EQ(entry->operator[]("type")->stringValue(), c.type) << c.name;
        if (c.size) {
            EXPECT_EQ(entry->operator[]("size")->intValue(), *c.size) << c.name;
        }
        EXPECT_GT(*entry->operator[]("mtime")->intValue(), 0) << c.name;
    }
    EXPECT_EQ((*listedEntry(reply, "half-up"))["mtime"]->intValue(), 1700000000124);
    EXPECT_EQ((*listedEntry(reply, "below-half"))["mtime"]->intValue(), 1700000000123);
}

TEST_F(FileMethodsTest, ListingStopsAtFiveThousandEntries) {
    std::vector<std::string> expected;
    for (int i = 5999; i >= 0; --i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d", i);
        const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
        if (i < 5000) expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    writeFile("zz/below", "x");  // a deeper level must not squeeze in past the limit

    EXPECT_EQ(listNames({{"path", JSONValue(root_.string())}, {"depth", JSONValue::integer(3)}}), expected);
}

TEST_F(FileMethodsTest, ListingFailuresQuoteThePathAsSent) {
    writeFile("plain", "x");
    const std::string file = path("plain");
    const std::string missing = path("missing");
    struct Case {
        JSONValue::Object params;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "BAD_PARAMS / fs.ls needs path"},
        {{{"path", JSONValue("")}}, "BAD_PARAMS / fs.ls needs path"},
        {{{"path", JSONValue::integer(3)}}, "BAD_PARAMS / fs.ls needs path"},
        {{{"path", JSONValue(missing)}}, "ENOENT / no such folder: " + missing},
        {{{"path", JSONValue(file)}}, "BAD_PARAMS / " + file + " is a file \u2014 use fs.get"},
        {{{"path", JSONValue(file + "/below")}}, "ENOENT / no such folder: " + file + "/below"},
    };
    for (const Case& c : cases) EXPECT_EQ(failureText(fileList(makeRequest("fs.ls", c.params))), c.expected);
}

TEST_F(FileMethodsTest, TildePathsAreExpandedButQuotedAsSent) {
    const char* savedHome = std::getenv("HOME");
    const std::string saved = savedHome != nullptr ? savedHome : "";
    ::setenv("HOME", root_.c_str(), 1);
    writeFile("notes.txt", "hello");

    EXPECT_EQ(listNames({{"path", JSONValue("~")}}), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(Base64URL::decode(*body(get("~/notes.txt"))["data"]->stringValue()).value(),
              Base64URL::Bytes({'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(failureText(get("~/absent")), "ENOENT / no such file: ~/absent");
    EXPECT_EQ(failureText(put("~/out/new.txt", "aGk=")), "response");
    EXPECT_EQ(readFile("out/new.txt"), "hi");

    if (savedHome != nullptr) ::setenv("HOME", saved.c_str(), 1);
    else ::unsetenv("HOME");
}

// ---- fs.get ----

TEST_F(FileMethodsTest, ReadsPiecesWithOffsetLengthAndEof) {
    constexpr std::int64_t kPiece = 524288;
    const std::string content = randomBytes(2 * kPiece, 7);  // 1 MiB
    writeFile("big", content);
    const auto size = static_cast<std::int64_t>(content.size());

    struct Case {
        const char* label;
        std::optional<std::int64_t> offset;
        std::optional<std::int64_t> length;
        std::int64_t expectedStart;
        std::int64_t expectedCount;
        bool eof;
    };
    const Case cases[] = {
        {"first piece by default", std::nullopt, std::nullopt, 0, kPiece, false},
        {"second piece ends the file", kPiece, std::nullopt, kPiece, kPiece, true},
        {"negative offset reads from the start", -5, std::nullopt, 0, kPiece, false},
        {"one byte before a boundary", kPiece - 1, std::nullopt, kPiece - 1, kPiece, false},
        {"last byte", size - 1, std::nullopt, size - 1, 1, true},
        {"offset at the size reads nothing", size, std::nullopt, size, 0, true},
        {"offset past the size", size + 1, std::nullopt, size, 0, true},
        {"short length", 10, 100, 10, 100, false},
        {"length is capped", 0, 10 * kPiece, 0, kPiece, false},
        {"zero length", 3, 0, 3, 0, false},
        {"negative length", 3, -1, 3, 0, false},
        {"zero length at the end", size, 0, size, 0, true},
    };
    for (const Case& c : cases) {
        JSONValue::Object params;
        if (c.offset) params["offset"] = JSONValue::integer(*c.offset);
        if (c.length) params["length"] = JSONValue::integer(*c.length);
        const RPCOutbound reply = get(path("big"), params);
        const JSONValue& b = body(reply);
        ASSERT_NE(b["data"], nullptr) << c.label;
        EXPECT_EQ(b.objectValue()->size(), 3u) << c.label;
        const std::string data = *b["data"]->stringValue();
        EXPECT_EQ(bytesOf(Base64URL::decode(data).value()),
                  content.substr(static_cast<std::size_t>(c.expectedStart), static_cast<std::size_t>(c.expectedCount)))
            << c.label;
        EXPECT_EQ(b["size"]->intValue(), size) << c.label;
        EXPECT_EQ(b["eof"]->boolValue(), c.eof) << c.label;
    }
}

// The reply's text is written directly (the Base64 straight into its place); it must be byte for
// byte the canonical text of the same reply built as a value.
TEST_F(FileMethodsTest, WrittenReadReplyIsTheCanonicalTextOfThePlainReply) {
    constexpr std::size_t kPiece = 524288;
    const std::string content = randomBytes(kPiece + 5, 11);
    writeFile("file", content);
    struct Case {
        std::string id;
        std::int64_t offset;
        std::int64_t length;
    };
    const Case cases[] = {
        {"req-1", 0, static_cast<std::int64_t>(kPiece)},  // a whole piece, more to come
        {"req-1", static_cast<std::int64_t>(kPiece), static_cast<std::int64_t>(kPiece)},  // the last five bytes
        {"7", 0, 0},
        {"7", 0, 1},  // padded "=="
        {"7", 0, 2},  // padded "="
        {"7", 0, 3},
        {"quote\" and \\ and \n and \x01", 1, 4},
        {"caf\u00e9 \U0001F642", 2, 30},
        {"", static_cast<std::int64_t>(content.size()) - 1, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + " @" + std::to_string(c.offset));
        JSONValue::Object params{{"path", JSONValue(path("file"))},
                                 {"offset", JSONValue::integer(c.offset)},
                                 {"length", JSONValue::integer(c.length)}};
        const RPCOutbound reply = fileGet(RPCRequest{c.id, "fs.get", JSONValue(std::move(params))});
        const std::string piece = content.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length));
        JSONValue::Object plain;
        plain.emplace("data", JSONValue(encodeStandard(piece)));
        plain.emplace("size", JSONValue::integer(static_cast<std::int64_t>(content.size())));
        plain.emplace("eof", JSONValue(c.offset + static_cast<std::int64_t>(piece.size()) >=
                                       static_cast<std::int64_t>(content.size())));
        const RPCOutbound expected = RPCOutbound::response(c.id, JSONValue(std::move(plain)));
        EXPECT_TRUE(reply.isWritten());
        EXPECT_EQ(reply.encoded(), expected.encoded());
        EXPECT_EQ(reply, expected);  // and read back, the same value
    }
}

TEST_F(FileMethodsTest, ReadOfExactlyOnePieceIsComplete) {
    writeFile("exact", randomBytes(524288, 3));
    const JSONValue b = body(get(path("exact")));
    EXPECT_EQ(Base64URL::decode(*b["data"]->stringValue())->size(), 524288u);
    EXPECT_EQ(b["eof"]->boolValue(), true);
}

TEST_F(FileMethodsTest, ReadAnswersInPaddedStandardBase64) {
    writeFile("two", "\xfb\xff");
    EXPECT_EQ(body(get(path("two")))["data"]->stringValue(), "+/8=");
}

TEST_F(FileMethodsTest, ReadThroughALinkUsesTheTargetSize) {
    const std::string content = randomBytes(600000, 11);
    writeFile("target", content);
    fs::create_symlink(path("target"), path("link"));

    const JSONValue first = body(get(path("link")));
    EXPECT_EQ(first["size"]->intValue(), 600000);
    EXPECT_EQ(first["eof"]->boolValue(), false);
    const JSONValue second = body(get(path("link"), {{"offset", JSONValue::integer(524288)}}));
    EXPECT_EQ(second["eof"]->boolValue(), true);
    EXPECT_EQ(bytesOf(*Base64URL::decode(*first["data"]->stringValue())) +
                  bytesOf(*Base64URL::decode(*second["data"]->stringValue())),
              content);
}

TEST_F(FileMethodsTest, ReadFailures) {
    writeFile("sub/file", "x");
    // A socket exists and is no folder, but cannot be opened for reading.
    const std::string socketPath = path("sock");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    // A FIFO opens without waiting for a writer, but cannot be read at an offset.
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const std::string folder = path("sub");
    const std::string missing = path("nothing");
    const std::string tooLong = path(std::string(300, 'n'));
    struct Case {
        JSONValue::Object params;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "BAD_PARAMS / fs.get needs path"},
        {{{"path", JSONValue("")}}, "BAD_PARAMS / fs.get needs path"},
        {{{"path", JSONValue(missing)}}, "ENOENT / no such file: " + missing},
        {{{"path", JSONValue(folder)}}, "BAD_PARAMS / " + folder + " is a folder \u2014 use fs.ls"},
        {{{"path", JSONValue(tooLong)}}, "EIO / cannot stat " + tooLong},
        {{{"path", JSONValue(socketPath)}}, "EIO / cannot read " + socketPath + ": No such device or address"},
        {{{"path", JSONValue(fifo)}}, "EIO / cannot read " + fifo + ": Illegal seek"},
        // Past the end nothing is opened, so even the socket answers.
        {{{"path", JSONValue(socketPath)}, {"offset", JSONValue::integer(1)}}, "response"},
    };
    for (const Case& c : cases) EXPECT_EQ(failureText(fileGet(makeRequest("fs.get", c.params))), c.expected);
    ::close(sock);
}

// ---- fs.put ----

TEST_F(FileMethodsTest, BinaryRoundTripThroughPutAndGet) {
    std::string content;
    for (int i = 0; i < 256; ++i) content += static_cast<char>(i);
    content += randomBytes(700000, 5);
    const RPCOutbound reply = put(path("deep/er/round.bin"), encodeStandard(content));
    EXPECT_EQ(body(reply)["bytes"]->intValue(), static_cast<std::int64_t>(content.size()));

    std::string back;
    bool eof = false;
    while (!eof) {
        const JSONValue b = body(get(path("deep/er/round.bin"), {{"offset", JSONValue::integer(static_cast<std::int64_t>(back.size()))}}));
        back += bytesOf(*Base64URL::decode(*b["data"]->stringValue()));
        eof = *b["eof"]->boolValue();
    }
    EXPECT_EQ(back, content);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FileMethodsTest, AcceptsBothAlphabetsAndStrayCharactersInStandardText) {
    struct Case {
        const char* data;
        std::string expected;
    };
    const Case cases[] = {
        {"+/8=", "\xfb\xff"},
        {"+/8", "\xfb\xff"},
        {"-_8=", "\xfb\xff"},
        {"-_8", "\xfb\xff"},
        {"QUJD\r\nREVG\n", "ABCDEF"},
        {"QUJD*REVG", "ABCDEF"},
        {"QUJ\x01" "DRA==", "ABCD"},
        // Nothing but white space is zero bytes: an empty file.
        {"", ""},
        {"   ", ""},
        {"\r\n\t", ""},
    };
    for (const Case& c : cases) {
        const RPCOutbound reply = put(path("decoded"), c.data);
        EXPECT_EQ(failureText(reply), "response") << c.data;
        EXPECT_EQ(readFile("decoded"), c.expected) << c.data;
    }
}

TEST_F(FileMethodsTest, UndecodableDataLeavesTheFileUntouched) {
    writeFile("keep", "original");
    const char* payloads[] = {
        "%%%%",                // nothing of the alphabet at all
        "!!!",                 // likewise
        " ! ",                 // likewise, between white space
        "QUJDR",               // a lone sixth digit
        "-_*",                 // URL-safe text with a stray character
        "not base64 at all!",  // letters that do not form whole groups
        "QQ==*QUJD",           // stray character and padding in the middle
    };
    for (const char* data : payloads) {
        EXPECT_EQ(failureText(put(path("keep"), data)), "BAD_PARAMS / fs.put needs base64 data") << data;
        EXPECT_EQ(readFile("keep"), "original") << data;
    }
    EXPECT_EQ(failureText(filePut(makeRequest("fs.put", {{"path", JSONValue(path("keep"))}}))),
              "BAD_PARAMS / fs.put needs base64 data");
    EXPECT_EQ(failureText(filePut(makeRequest("fs.put", {{"path", JSONValue(path("keep"))}, {"data", JSONValue::integer(4)}}))),
              "BAD_PARAMS / fs.put needs base64 data");
    EXPECT_EQ(failureText(filePut(makeRequest("fs.put", {{"data", JSONValue("QQ==")}}))), "BAD_PARAMS / fs.put needs path");
    EXPECT_EQ(failureText(filePut(makeRequest("fs.put", {{"path", JSONValue("")}, {"data", JSONValue("QQ==")}}))),
              "BAD_PARAMS / fs.put needs path");
    EXPECT_EQ(readFile("keep"), "original");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FileMethodsTest, AppendCreatesOrExtends) {
    EXPECT_EQ(body(put(path("new/log"), encodeStandard("one "), {{"append", JSONValue(true)}}))["bytes"]->intValue(), 4);
    EXPECT_EQ(body(put(path("new/log"), encodeStandard("two"), {{"append", JSONValue(true)}}))["bytes"]->intValue(), 3);
    EXPECT_EQ(readFile("new/log"), "one two");
    // Without append the whole file is replaced.
    EXPECT_EQ(failureText(put(path("new/log"), encodeStandard("three"), {{"append", JSONValue(false)}})), "response");
    EXPECT_EQ(readFile("new/log"), "three");
}

TEST_F(FileMethodsTest, ModeIsSetWhenGivenAndKeptOtherwise) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    writeFile("script", "old");
    ASSERT_EQ(::chmod(path("script").c_str(), 0750), 0);
    // Set-id bits belong to the file the owner marked, not to whatever an agent writes over it.
    writeFile("setuid", "old");
    ASSERT_EQ(::chmod(path("setuid").c_str(), 04755), 0);
    writeFile("setuid-setgid", "old");
    ASSERT_EQ(::chmod(path("setuid-setgid").c_str(), 06755), 0);
    ASSERT_EQ(modeOf("setuid-setgid"), 06755u);

    struct Case {
        const char* label;
        const char* name;
        JSONValue::Object extra;
        mode_t expected;
    };
    const std::vector<Case> cases = {
        {"new file gets the usual mode", "plain", {}, static_cast<mode_t>(0666 & ~mask)},
        {"new file with mode 420", "shared", {{"mode", JSONValue::integer(420)}}, 0644},
        {"replaced file keeps its mode", "script", {}, 0750},
        {"replaced setuid file loses the set-id bit", "setuid", {}, 0755},
        {"replaced setuid+setgid file loses both", "setuid-setgid", {}, 0755},
        {"explicit mode wins on replace", "script", {{"mode", JSONValue::integer(0700)}}, 0700},
        {"append with mode", "appended", {{"append", JSONValue(true)}, {"mode", JSONValue::integer(0600)}}, 0600},
        {"out-of-range mode is ignored", "shared", {{"mode", JSONValue::integer(-1)}}, 0644},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureText(put(path(c.name), "aGk=", c.extra)), "response") << c.label;
        EXPECT_EQ(modeOf(c.name), c.expected) << c.label;
    }
}

TEST_F(FileMethodsTest, WholeWriteGoesThroughASymbolicLink) {
    writeFile("real/config", "old");
    fs::create_symlink(path("real/config"), path("config"));
    EXPECT_EQ(failureText(put(path("config"), encodeStandard("new"))), "response");
    EXPECT_TRUE(fs::is_symlink(path("config")));
    EXPECT_EQ(readFile("real/config"), "new");

    // A link that leads nowhere cannot be followed and is replaced by the file.
    fs::create_symlink(path("gone"), path("dangling"));
    EXPECT_EQ(failureText(put(path("dangling"), encodeStandard("here"))), "response");
    EXPECT_FALSE(fs::is_symlink(path("dangling")));
    EXPECT_EQ(readFile("dangling"), "here");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FileMethodsTest, WriteFailuresNameThePathAndTheReason) {
    writeFile("plain", "x");
    writeFile("folder/inside", "kept");
    const std::string underFile = path("plain/child");
    const std::string folder = path("folder");
    struct Case {
        std::string target;
        bool append;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {underFile, false, "EIO / cannot write " + underFile + ": Not a directory"},
        {underFile, true, "EIO / cannot write " + underFile + ": Not a directory"},
        {folder, false, "EIO / cannot write " + folder + ": Is a directory"},
        {folder, true, "EIO / cannot write " + folder + ": Is a directory"},
        {"/dev/full", true, "EIO / cannot write /dev/full: No space left on device"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureText(put(c.target, "aGk=", {{"append", JSONValue(c.append)}})), c.expected);
    }
    EXPECT_EQ(readFile("plain"), "x");
    EXPECT_EQ(readFile("folder/inside"), "kept");
    EXPECT_TRUE(leftovers().empty());
}

// A write that fails creates nothing: the folders made for it on the way are taken away again.
TEST_F(FileMethodsTest, FailedWriteLeavesNoNewFolderBehind) {
    writeFile("existing/kept", "x");
    struct Case {
        std::string target;
        bool append;
    };
    const std::vector<Case> cases = {
        {path("new/"), false},
        {path("new/"), true},
        {path("a/b/c/"), false},
        {path("existing/deeper/"), true},
        // A name longer than a name may be fails only once the folders are made.
        {path("new/" + std::string(300, 'n')), false},
        {path("a/b/" + std::string(300, 'n')), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_TRUE(failureText(put(c.target, "aGk=", {{"append", JSONValue(c.append)}}))
                        .starts_with("EIO / cannot write " + c.target + ": "));
        std::vector<std::string> items;
        for (const auto& item : fs::recursive_directory_iterator(root_)) {
            items.push_back(fs::relative(item.path(), root_).string());
        }
        std::sort(items.begin(), items.end());
        EXPECT_EQ(items, (std::vector<std::string>{"existing", "existing/kept"}));
    }
}

// A write that fails halfway (here: the file size limit) must leave the old file whole.
TEST_F(FileMethodsTest, FailedWholeWriteKeepsTheOldFile) {
    const std::string old = randomBytes(4096, 1);
    writeFile("precious", old);
    const std::string target = path("precious");
    const std::string payload = encodeStandard(randomBytes(1 << 20, 2));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{65536, 65536};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const RPCOutbound reply = put(target, payload);
        const bool expected = failureText(reply) == "EIO / cannot write " + target + ": File too large";
        ::_exit(expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile("precious"), old);
    EXPECT_TRUE(leftovers().empty());
}

// Readers racing two writers of the same path see one whole version or the other, never a mix.
TEST_F(FileMethodsTest, ConcurrentWholeWritesAreSeenWhole) {
    const std::string a(200000, 'a');
    const std::string b(300000, 'b');
    writeFile("shared", a);
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (const std::string* content : {&a, &b}) {
        writers.emplace_back([&, content] {
            const std::string data = encodeStandard(*content);
            for (int i = 0; i < 20; ++i) EXPECT_EQ(failureText(put(path("shared"), data)), "response");
        });
    }
    std::thread reader([&] {
        while (!done.load()) {
            const std::string seen = readFile("shared");
            EXPECT_TRUE(seen == a || seen == b) << "saw " << seen.size() << " bytes";
        }
    });
    for (auto& writer : writers) writer.join();
    done = true;
    reader.join();
    EXPECT_TRUE(leftovers().empty());
}

// ---- The file reached, not the text ----

TEST_F(FileMethodsTest, PathsMustBeAbsolute) {
    const std::string cwdName = "quillory-relative-" + std::to_string(::getpid());
    struct Case {
        const char* method;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"fs.ls", cwdName},
        {"fs.get", "./" + cwdName},
        {"fs.put", cwdName + "/new.txt"},
        {"fs.put", "~nobody-by-this-name/" + cwdName},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureText(call(c.method, paramsFor(c.method, c.path), {})),
                  std::string("BAD_PARAMS / ") + c.method + " path must be absolute")
            << c.path;
    }
    EXPECT_FALSE(fs::exists(cwdName));
}

// Each way out of the allowed folder is refused, with openat2 and with the walk that stands in
// for it, and nothing anywhere changes.
TEST_F(FileMethodsTest, NothingLeadsOutOfTheAllowedFolder) {
    writeFile("allowed/sub/inside.txt", "inside");
    writeFile("outside/secret", "secret");
    writeFile("outside/dir/inner", "inner");
    fs::create_symlink("../outside/secret", path("allowed/to-secret"));
    fs::create_symlink(path("outside/dir"), path("allowed/to-dir"));
    fs::create_directories(path("allowed/swapped"));
    fs::remove(path("allowed/swapped"));
    fs::create_symlink("../outside/dir", path("allowed/swapped"));  // a folder on the way became a link
    const std::string allowed = path("allowed");
    const InFolder working(root_);

    struct Case {
        const char* label;
        const char* method;
        std::string path;
        std::string within;
        JSONValue::Object extra;
    };
    const std::vector<Case> cases = {
        {"a link to a file outside, read", "fs.get", path("allowed/to-secret"), allowed, {}},
        {"a link to a folder outside, read through", "fs.get", path("allowed/to-dir/inner"), allowed, {}},
        {"a link to a folder outside, listed", "fs.ls", path("allowed/to-dir"), allowed, {}},
        {"a link to a file outside, written through", "fs.put", path("allowed/to-secret"), allowed, {}},
        {"a link to a file outside, appended to", "fs.put", path("allowed/to-secret"), allowed,
         {{"append", JSONValue(true)}}},
        {"a link to a folder outside, written into", "fs.put", path("allowed/to-dir/new.txt"), allowed, {}},
        {"a link to a folder outside, a transfer begun in it", "fs.put", path("allowed/to-dir/new.txt"), allowed,
         {{"part", JSONValue("first")}}},
        {"a folder on the way replaced by a link, folders to make", "fs.put", path("allowed/swapped/a/b.txt"),
         allowed, {}},
        {"'..' out of the folder, read", "fs.get", path("allowed/../outside/secret"), allowed, {}},
        {"'..' out of the folder, written", "fs.put", path("allowed/sub/../../outside/new.txt"), allowed, {}},
        {"'..' out of the folder, listed", "fs.ls", path("allowed/sub/../.."), allowed, {}},
        {"outside by its text", "fs.get", path("outside/secret"), allowed, {}},
        {"a neighbour whose name begins alike", "fs.put", path("allowed-too/new.txt"), allowed, {}},
        {"/proc's link to the working folder", "fs.get", "/proc/self/cwd/outside/secret", "/proc/self", {}},
        {"/proc's link to the root", "fs.ls", "/proc/self/root" + path("outside"), "/proc/self", {}},
    };
    const auto before = tree();
    for (const bool walking : {false, true}) {
        const WithoutOpenat2 kernel(walking);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (walking ? ", walking" : ", openat2"));
            const FileAccess access{.within = c.within, .denyRule = {}};
            EXPECT_EQ(failureText(call(c.method, paramsFor(c.method, c.path, c.extra), access)),
                      "POLICY / " + c.path + " leads outside the allowed folder " + c.within);
            EXPECT_EQ(tree(), before);
        }
    }
}

// The same requests inside the allowed folder do what they always did. A link that stays inside is
// followed with openat2; the walk that stands in for it follows none.
TEST_F(FileMethodsTest, InsideTheAllowedFolderFilesAreReachedAsBefore) {
    for (const bool walking : {false, true}) {
        SCOPED_TRACE(walking ? "walking" : "openat2");
        const std::string base = walking ? "walk" : "openat2";
        const std::string allowed = path(base + "/allowed");
        writeFile(base + "/allowed/sub/deep/file", "deep");
        writeFile(base + "/allowed/sub/config", "old");
        fs::create_symlink("sub/deep/file", allowed + "/to-file");
        fs::create_symlink("../config", allowed + "/sub/deep/up");  // inside, by way of ".."
        fs::create_symlink("sub/config", allowed + "/to-config");
        fs::create_symlink("sub", allowed + "/to-sub");
        const WithoutOpenat2 kernel(walking);
        const std::string refusedLink = " leads outside the allowed folder " + allowed;

        struct Case {
            const char* method;
            std::string path;
            JSONValue::Object extra;
            std::string withOpenat2;
            std::string walking;
        };
        const std::vector<Case> cases = {
            {"fs.get", allowed + "/sub/deep/file", {}, "data deep", "data deep"},
            {"fs.get", allowed + "/sub/./deep/../deep/file", {}, "data deep", "POLICY / " + allowed + "/sub/./deep/../deep/file" + refusedLink},
            {"fs.get", allowed + "/to-file", {}, "data deep", "POLICY / " + allowed + "/to-file" + refusedLink},
            {"fs.get", allowed + "/sub/deep/up", {}, "data old", "POLICY / " + allowed + "/sub/deep/up" + refusedLink},
            {"fs.put", allowed + "/new/a/b.txt", {}, "bytes 2", "bytes 2"},
            {"fs.get", allowed + "/new/a/b.txt", {}, "data hi", "data hi"},
            {"fs.put", allowed + "/to-config", {{"data", JSONValue(encodeStandard("new"))}}, "bytes 3",
             "POLICY / " + allowed + "/to-config" + refusedLink},
            {"fs.get", allowed + "/sub/config", {}, "data new", "data old"},
            {"fs.put", allowed + "/to-sub/added", {}, "bytes 2", "POLICY / " + allowed + "/to-sub/added" + refusedLink},
            {"fs.ls", allowed + "/sub", {{"depth", JSONValue::integer(2)}}, "entries added config deep deep/file deep/up",
             "entries config deep deep/file deep/up"},
            // A link to a folder inside is descended only where it can be followed.
            {"fs.ls", allowed + "/to-sub", {}, "entries added config deep",
             "POLICY / " + allowed + "/to-sub" + refusedLink},
            {"fs.ls", allowed, {{"depth", JSONValue::integer(2)}},
             "entries new sub to-config to-file to-sub new/a sub/added sub/config sub/deep to-sub/added "
             "to-sub/config to-sub/deep",
             "entries new sub to-config to-file to-sub new/a sub/config sub/deep"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.method + (" " + c.path));
            const FileAccess access{.within = allowed, .denyRule = {}};
            EXPECT_EQ(outcome(call(c.method, paramsFor(c.method, c.path, c.extra), access)),
                      walking ? c.walking : c.withOpenat2);
        }
        EXPECT_TRUE(fs::is_symlink(allowed + "/to-config"));
        EXPECT_TRUE(leftovers().empty());
    }
}

// An allowed folder that does not exist yet is made for a write into it, like any folder on the
// way, and taken away again when the write fails.
TEST_F(FileMethodsTest, AMissingAllowedFolderIsMadeForAWrite) {
    const std::string allowed = path("made/allowed");
    const FileAccess access{.within = allowed, .denyRule = {}};
    const std::string tooLong(300, 'n');
    EXPECT_TRUE(failureText(put(allowed + "/a/" + tooLong, "aGk=", {}, access))
                    .starts_with("EIO / cannot write " + allowed + "/a/" + tooLong + ": "));
    EXPECT_TRUE(tree().empty());
    EXPECT_EQ(failureText(put(allowed + "/a/b.txt", "aGk=", {}, access)), "response");
    EXPECT_EQ(readFile("made/allowed/a/b.txt"), "hi");
}

// A deny rule covers the file reached, however the path names it: through /proc, a link, "..".
// Nothing is read, written or made, even when no folder bounds the request.
TEST_F(FileMethodsTest, DenyRulesJudgeTheFileReached) {
    writeFile("home/.ssh/id_test", "KEY");
    writeFile("home/notes/a.txt", "a");
    fs::create_symlink(".ssh/id_test", path("home/key"));
    fs::create_symlink(path("home/.ssh"), path("home/keys"));
    const std::string ssh = (fs::canonical(root_) / "home/.ssh").string();
    std::vector<std::string> asked;
    const auto denyRule = [&ssh, &asked](const std::string& real) -> std::optional<std::string> {
        asked.push_back(real);
        if (real == ssh || real.starts_with(ssh + "/")) return "~/.ssh";
        return std::nullopt;
    };
    const InFolder working(root_);

    struct Case {
        const char* label;
        const char* method;
        std::string path;
        JSONValue::Object extra;
        std::optional<std::string> within;
    };
    const std::vector<Case> cases = {
        {"/proc's link to the working folder", "fs.get", "/proc/self/cwd/home/.ssh/id_test", {}, std::nullopt},
        {"/proc's link to the root", "fs.get", "/proc/self/root" + path("home/.ssh/id_test"), {}, std::nullopt},
        {"a link to the file", "fs.get", path("home/key"), {}, std::nullopt},
        {"a link to the folder", "fs.get", path("home/keys/id_test"), {}, std::nullopt},
        {"a detour through '..'", "fs.get", path("home/notes/../.ssh/id_test"), {}, std::nullopt},
        {"the folder listed through a link", "fs.ls", path("home/keys"), {}, std::nullopt},
        {"a write through a link to the file", "fs.put", path("home/key"), {}, std::nullopt},
        {"an append through a link to the file", "fs.put", path("home/key"), {{"append", JSONValue(true)}}, std::nullopt},
        {"a new file through a link to the folder", "fs.put", path("home/keys/authorized_keys"), {}, std::nullopt},
        {"new folders through a link to the folder", "fs.put", path("home/keys/new/deeper/x"), {}, std::nullopt},
        {"a transfer begun through a link", "fs.put", path("home/keys/big"), {{"part", JSONValue("first")}},
         std::nullopt},
        {"a link that stays inside the allowed folder", "fs.get", path("home/key"), {}, path("home")},
    };
    const auto before = tree();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const FileAccess access{.within = c.within, .denyRule = denyRule};
        EXPECT_EQ(failureText(call(c.method, paramsFor(c.method, c.path, c.extra), access)), "POLICY / ~/.ssh");
        EXPECT_EQ(tree(), before);
    }

    // A listing names a denied folder (and a link to it) but does not show what it holds.
    const FileAccess access{.within = std::nullopt, .denyRule = denyRule};
    EXPECT_EQ(listNames({{"path", JSONValue(path("home"))}, {"depth", JSONValue::integer(3)}}, access),
              (std::vector<std::string>{".ssh", "key", "keys", "notes", "notes/a.txt"}));
    // The rule is asked about real places only: a name in a folder whose path has no link in it.
    for (const std::string& real : asked) {
        const fs::path folder = fs::path(real).parent_path();
        EXPECT_EQ(folder, fs::weakly_canonical(folder)) << real;
    }
}

// ---- Transfers in pieces ----

// The target keeps its old content while the pieces build up beside it, and has the new content,
// whole, once the last piece is in.
TEST_F(FileMethodsTest, ATransferReplacesTheFileOnlyWithItsLastPiece) {
    writeFile("doc", "old");
    ASSERT_EQ(::chmod(path("doc").c_str(), 0640), 0);
    writeFile("real/doc", "old");
    fs::create_symlink("real/doc", path("link"));
    const std::string longName(255, 'n');
    struct Case {
        const char* label;
        std::string target;
        std::string receiving;  // the file that gets the content
        std::string part;       // where it builds up
        std::optional<std::string> old;
    };
    const std::vector<Case> cases = {
        {"over a file", "doc", "doc", partFile("doc"), "old"},
        {"a new file in new folders", "new/deeper/doc", "new/deeper/doc", partFile("new/deeper/doc"), std::nullopt},
        {"through a link", "link", "real/doc", partFile("real/doc"), "old"},
        {"a name as long as a name may be", longName, longName,
         path("." + longName.substr(0, 255 - 15) + ".quillory-part"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto unchanged = [&] {
            if (c.old) {
                EXPECT_EQ(readFile(c.receiving), *c.old);
            } else {
                EXPECT_FALSE(fs::exists(path(c.receiving)));
            }
        };
        EXPECT_EQ(outcome(piece(path(c.target), "first ", "first")), "bytes 6");
        unchanged();
        EXPECT_EQ(testing::fileText(c.part), "first ");
        EXPECT_EQ(outcome(piece(path(c.target), "middle ", "middle")), "bytes 7");
        unchanged();
        EXPECT_EQ(outcome(piece(path(c.target), "last", "last")), "bytes 4");
        EXPECT_EQ(readFile(c.receiving), "first middle last");
        EXPECT_FALSE(fs::exists(c.part));
    }
    EXPECT_EQ(modeOf("doc"), 0640u);
    EXPECT_TRUE(fs::is_symlink(path("link")));
    EXPECT_TRUE(leftovers().empty());

    // The last piece's "mode" wins over the replaced file's bits, as with a whole write.
    EXPECT_EQ(failureText(piece(path("doc"), "a", "first")), "response");
    EXPECT_EQ(failureText(put(path("doc"), encodeStandard("b"),
                              {{"append", JSONValue(true)}, {"part", JSONValue("last")}, {"mode", JSONValue::integer(0600)}})),
              "response");
    EXPECT_EQ(readFile("doc"), "ab");
    EXPECT_EQ(modeOf("doc"), 0600u);
}

// Whatever holds the part file's name before a transfer begins is replaced, never written into.
TEST_F(FileMethodsTest, AStalePartFileIsReplacedNotWrittenInto) {
    writeFile("victim", "victim");
    struct Case {
        const char* label;
        std::function<void(const std::string& part)> plant;
    };
    const std::vector<Case> cases = {
        {"a leftover", [](const std::string& part) { std::ofstream(part) << "stale stale stale"; }},
        {"a link to another file", [this](const std::string& part) { fs::create_symlink(path("victim"), part); }},
        {"another name of another file", [this](const std::string& part) { fs::create_hard_link(path("victim"), part); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.plant(partFile("doc"));
        EXPECT_EQ(outcome(piece(path("doc"), "new ", "first")), "bytes 4");
        EXPECT_EQ(outcome(piece(path("doc"), "doc", "last")), "bytes 3");
        EXPECT_EQ(readFile("doc"), "new doc");
        EXPECT_EQ(readFile("victim"), "victim");
    }
}

// A transfer that goes wrong leaves the target as it was and no part file: whichever piece fails,
// and after a transfer left unfinished.
TEST_F(FileMethodsTest, AFailedPieceLeavesNoPartialFile) {
    writeFile("doc", "old");
    writeFile("folder/kept", "kept");
    const std::string doc = path("doc");
    const std::string folder = path("folder");
    struct Sent {
        std::string target;
        std::string content;
        const char* part;
    };
    struct Case {
        const char* label;
        std::vector<Sent> accepted;
        Sent failing;
        JSONValue::Object failingExtra;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"unfinished, then a piece that cannot be read", {{doc, "a", "first"}, {doc, "b", "middle"}},
         {doc, "", "middle"}, {{"data", JSONValue("%%%%")}}, "BAD_PARAMS / fs.put needs base64 data"},
        {"a last piece that cannot be put in place", {{folder, "a", "first"}, {folder, "b", "middle"}},
         {folder, "c", "last"}, {}, "EIO / cannot write " + folder + ": Is a directory"},
        {"a later piece with no first", {}, {doc, "b", "middle"}, {},
         "EIO / cannot write " + doc + ": the transfer's first piece is missing"},
        {"a last piece with no first", {}, {path("new/doc"), "b", "last"}, {},
         "EIO / cannot write " + path("new/doc") + ": No such file or directory"},
        {"a first piece after the part file went", {{doc, "a", "first"}}, {doc, "b", "last"}, {},
         "response"},  // the control: the same transfer whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto before = tree();
        for (const Sent& sent : c.accepted) EXPECT_EQ(failureText(piece(sent.target, sent.content, sent.part)), "response");
        JSONValue::Object params{{"path", JSONValue(c.failing.target)},
                                 {"data", JSONValue(encodeStandard(c.failing.content))},
                                 {"append", JSONValue(true)},
                                 {"part", JSONValue(c.failing.part)}};
        for (auto& [name, value] : c.failingExtra) params[name] = value;
        EXPECT_EQ(failureText(filePut(makeRequest("fs.put", params))), c.expected);
        if (c.expected == "response") {
            EXPECT_EQ(readFile("doc"), "ab");
            writeFile("doc", "old");
        }
        EXPECT_EQ(tree(), before);
    }
}

// A piece that fails halfway (here: the file size limit) takes the whole transfer with it.
TEST_F(FileMethodsTest, APieceThatFailsHalfwayLeavesNoPartialFile) {
    writeFile("precious", "old");
    const std::string target = path("precious");
    ASSERT_EQ(failureText(piece(target, randomBytes(4096, 1), "first")), "response");
    const std::string payload = randomBytes(1 << 20, 2);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{65536, 65536};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool expected = failureText(piece(target, payload, "middle")) == "EIO / cannot write " + target + ": File too large";
        ::_exit(expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"precious", "old"}}));
}

TEST_F(FileMethodsTest, PartMarksAreChecked) {
    struct Case {
        JSONValue::Object extra;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{{"part", JSONValue("first")}, {"append", JSONValue(true)}}, R"(BAD_PARAMS / fs.put part "first" must not append)"},
        {{{"part", JSONValue("middle")}}, R"(BAD_PARAMS / fs.put parts after "first" must append)"},
        {{{"part", JSONValue("last")}, {"append", JSONValue(false)}}, R"(BAD_PARAMS / fs.put parts after "first" must append)"},
        {{{"part", JSONValue("end")}, {"append", JSONValue(true)}}, R"(BAD_PARAMS / fs.put part must be "first", "middle" or "last")"},
        {{{"part", JSONValue::integer(1)}}, R"(BAD_PARAMS / fs.put part must be "first", "middle" or "last")"},
    };
    for (const Case& c : cases) EXPECT_EQ(failureText(put(path("new/doc"), "aGk=", c.extra)), c.expected);
    EXPECT_TRUE(tree().empty());
}

}  // namespace
}  // namespace quillory::Methods
