#include "tools/agent/mac_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/methods/file_methods.h"
#include "core/base64url.h"
#include "core/e2e_session.h"
#include "core/identity.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_directory.h"
#include "tools/agent/request_session.h"

namespace quillory {
namespace {

constexpr std::uint64_t kPiece = MacFiles::kGetPieceBytes;

std::string randomBytes(std::size_t count) {
    const Bytes bytes = Identity::randomBytes(count);
    return std::string(bytes.begin(), bytes.end());
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The Mac's file methods in this process. Each request is carried out the moment it is started,
// as a Mac that is quick to answer would, and its answer kept until the request is finished;
// what happens to the file between requests is up to the test.
class LocalMac : public MacCaller {
public:
    // Runs before the request is carried out; an answer stands in for the real one.
    using BeforeRequest = std::function<std::optional<CallResult>(const RPCRequest&)>;
    BeforeRequest beforeRequest = [](const RPCRequest&) { return std::nullopt; };

    struct Record {
        std::string method;
        std::int64_t offset;   // "offset" of an fs.get
        std::size_t inFlight;  // requests started and not finished or abandoned, this one included
        std::string part;      // "part" of an fs.put, "" when it has none
    };
    std::vector<Record> started;
    std::size_t abandoned = 0;
    std::size_t mostInFlight = 0;

    using MacCaller::call;
    using MacCaller::finish;
    CallResult call(const std::string& method, const JSONValue& params, const ReplyHandler& onReply,
                    std::chrono::milliseconds limit) override {
        std::variant<RequestId, AgentError> id = start(method, params, onReply);
        if (auto* error = std::get_if<AgentError>(&id)) return *error;
        return finish(std::get<RequestId>(id), limit);
    }
    std::variant<RequestId, AgentError> start(const std::string& method, const JSONValue& params,
                                              const ReplyHandler&) override {
        const RPCRequest request{std::to_string(++lastId_), method, params};
        std::optional<CallResult> answer = beforeRequest(request);
        if (!answer) answer = carryOut(request);
        answers_.emplace(request.id, std::move(*answer));
        started.push_back({method, request.integer("offset").value_or(0), answers_.size(),
                           request.string("part").value_or("")});
        mostInFlight = std::max(mostInFlight, answers_.size());
        return request.id;
    }
    CallResult finish(const RequestId& id, std::chrono::milliseconds) override {
        const auto found = answers_.find(id);
        if (found == answers_.end()) return unknownRequest(id);
        CallResult answer = std::move(found->second);
        answers_.erase(found);
        return answer;
    }
    void abandon(const RequestId& id) override { abandoned += answers_.erase(id); }

    // Requests neither finished nor abandoned.
    std::size_t outstanding() const { return answers_.size(); }
    std::vector<std::int64_t> offsets() const {
        std::vector<std::int64_t> offsets;
        for (const Record& record : started) offsets.push_back(record.offset);
        return offsets;
    }
    std::vector<std::string> parts() const {
        std::vector<std::string> parts;
        for (const Record& record : started) parts.push_back(record.part);
        return parts;
    }

private:
    // The answer as the agent would read it off the wire.
    static CallResult carryOut(const RPCRequest& request) {
        const RPCOutbound reply = request.method == "fs.get" ? Methods::fileGet(request) : Methods::filePut(request);
        const std::optional<RPCOutbound> read = RequestSession::readReply(reply.encoded());
        if (const auto* response = std::get_if<RPCOutbound::Response>(&read->value())) return response->body;
        const auto& failure = std::get<RPCOutbound::Failure>(read->value());
        return AgentError::fromMac(failure.code, failure.message);
    }

    std::uint64_t lastId_ = 0;
    std::map<RequestId, CallResult> answers_;
};

class MacFilesTest : public ::testing::Test {
protected:
    // Reads the remote file whole through mac; the bytes the sink got, in order.
    std::string readBack(LocalMac& mac, std::optional<AgentError>& error, std::size_t refuseAfter = SIZE_MAX) {
        std::string got;
        std::size_t pieces = 0;
        error = MacFiles::read(mac, remote_.string(), [&got, &pieces, refuseAfter](std::string_view piece) {
            if (pieces++ == refuseAfter) return false;
            got.append(piece);
            return true;
        });
        return got;
    }

    testing::TemporaryDirectory root_;
    std::filesystem::path remote_ = root_.path() / "remote.bin";
};

// ---- fs.get --------------------------------------------------------------------------------------

TEST_F(MacFilesTest, ReadKeepsSeveralPiecesInFlightAndDeliversThemInOrder) {
    const std::string bytes = randomBytes(9 * kPiece + 100);
    writeFile(remote_, bytes);
    LocalMac mac;
    std::optional<AgentError> error;
    const std::string got = readBack(mac, error);
    ASSERT_FALSE(error) << error->message;
    EXPECT_TRUE(got == bytes);
    // The first piece alone (it tells the size), then a window's worth; each offset once.
    ASSERT_GE(mac.started.size(), 2u);
    EXPECT_EQ(mac.started[0].inFlight, 1u);
    EXPECT_EQ(mac.mostInFlight, MacFiles::kGetWindow);
    std::vector<std::int64_t> expected;
    for (std::uint64_t at = 0; at < bytes.size(); at += kPiece) expected.push_back(static_cast<std::int64_t>(at));
    EXPECT_EQ(mac.offsets(), expected);
    EXPECT_EQ(mac.outstanding(), 0u);
}

TEST_F(MacFilesTest, ReadAsksForNoPieceBeyondTheEnd) {
    struct Case {
        std::size_t size;
        std::vector<std::int64_t> offsets;
    };
    const std::vector<Case> cases = {
        {0, {0}},
        {100, {0}},
        {kPiece, {0}},
        {kPiece + 1, {0, static_cast<std::int64_t>(kPiece)}},
        {2 * kPiece, {0, static_cast<std::int64_t>(kPiece)}},
        {2 * kPiece + 7, {0, static_cast<std::int64_t>(kPiece), static_cast<std::int64_t>(2 * kPiece)}},
    };
    for (const Case& c : cases) {
        const std::string bytes = randomBytes(c.size);
        writeFile(remote_, bytes);
        LocalMac mac;
        std::optional<AgentError> error;
        EXPECT_TRUE(readBack(mac, error) == bytes) << c.size;
        EXPECT_FALSE(error) << c.size;
        EXPECT_EQ(mac.offsets(), c.offsets) << c.size;
        EXPECT_EQ(mac.abandoned, 0u) << c.size;
    }
}

TEST_F(MacFilesTest, AFailedPieceEndsTheReadAfterThePiecesBeforeIt) {
    const std::string bytes = randomBytes(8 * kPiece);
    writeFile(remote_, bytes);
    struct Case {
        std::string name;
        LocalMac::BeforeRequest failing;
        std::size_t refuseAfter;
        std::size_t bytesKept;
        std::string says;
    };
    const auto failAt = [](std::int64_t offset) {
        return [offset](const RPCRequest& request) -> std::optional<CallResult> {
            if (request.integer("offset").value_or(0) != offset) return std::nullopt;
            return CallResult(AgentError::fromMac("EIO", "cannot read the disk"));
        };
    };
    const auto unreadableAt = [](std::int64_t offset) {
        return [offset](const RPCRequest& request) -> std::optional<CallResult> {
            if (request.integer("offset").value_or(0) != offset) return std::nullopt;
            return CallResult(JSONValue(JSONValue::Object{{"data", JSONValue("not base64!")}}));
        };
    };
    const auto none = [](const RPCRequest&) -> std::optional<CallResult> { return std::nullopt; };
    const std::vector<Case> cases = {
        {"Mac fails the third piece", failAt(2 * kPiece), SIZE_MAX, 2 * kPiece, "cannot read the disk"},
        {"Mac fails the first piece", failAt(0), SIZE_MAX, 0, "cannot read the disk"},
        {"unreadable answer", unreadableAt(3 * kPiece), SIZE_MAX, 3 * kPiece, "not readable"},
        {"local write fails", none, 2, 2 * kPiece, "cannot write the local copy"},
    };
    for (const Case& c : cases) {
        LocalMac mac;
        mac.beforeRequest = c.failing;
        std::optional<AgentError> error;
        const std::string got = readBack(mac, error, c.refuseAfter);
        ASSERT_TRUE(error) << c.name;
        EXPECT_NE(error->message.find(c.says), std::string::npos) << c.name << ": " << error->message;
        EXPECT_TRUE(got == bytes.substr(0, c.bytesKept)) << c.name << ": " << got.size();
        // The pieces after it were asked for, and are left behind, not waited for nor delivered.
        EXPECT_EQ(mac.outstanding(), 0u) << c.name;
        EXPECT_LE(mac.started.size(), c.bytesKept / kPiece + 1 + MacFiles::kGetWindow) << c.name;
    }
}

TEST_F(MacFilesTest, AFileThatChangesWhileReadEndsAsItsPiecesSay) {
    const std::string bytes = randomBytes(6 * kPiece);
    struct Case {
        std::string name;
        std::int64_t changeBefore;  // the offset whose request first sees the change
        std::function<void()> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // The piece that meets the new end is short and says eof; those after it are dropped.
        {"shrinks inside a piece", 3 * kPiece, [this] { std::filesystem::resize_file(remote_, 3 * kPiece + 100); },
         bytes.substr(0, 3 * kPiece + 100)},
        // A piece past the new end comes back empty with eof, after the whole ones before it.
        {"shrinks before a piece", 2 * kPiece, [this] { std::filesystem::resize_file(remote_, kPiece + 10); },
         bytes.substr(0, 2 * kPiece)},
        // The pieces that follow are asked for as the new size allows.
        {"grows", 5 * kPiece, [this, &bytes] { std::ofstream(remote_, std::ios::binary | std::ios::app) << bytes; },
         bytes + bytes},
    };
    for (const Case& c : cases) {
        writeFile(remote_, bytes);
        LocalMac mac;
        bool changed = false;
        mac.beforeRequest = [&c, &changed](const RPCRequest& request) -> std::optional<CallResult> {
            if (!changed && request.integer("offset").value_or(0) == c.changeBefore) {
                c.change();
                changed = true;
            }
            return std::nullopt;
        };
        std::optional<AgentError> error;
        const std::string got = readBack(mac, error);
        EXPECT_FALSE(error) << c.name << ": " << error->message;
        EXPECT_EQ(got.size(), c.expected.size()) << c.name;
        EXPECT_TRUE(got == c.expected) << c.name;
        EXPECT_EQ(mac.outstanding(), 0u) << c.name;
    }
}

TEST_F(MacFilesTest, AShortPieceBeforeTheEndMovesTheRestOfTheReadAlong) {
    // The file changed between the Mac's look at its size and its read: a piece came back short
    // without eof, so the pieces already asked for after it start at the wrong place.
    const std::string bytes = randomBytes(5 * kPiece);
    writeFile(remote_, bytes);
    constexpr std::size_t kShort = 1000;
    LocalMac mac;
    mac.beforeRequest = [&bytes](const RPCRequest& request) -> std::optional<CallResult> {
        if (request.integer("offset").value_or(0) != static_cast<std::int64_t>(kPiece)) return std::nullopt;
        return CallResult(JSONValue(JSONValue::Object{
            {"data", JSONValue(Base64URL::encodeStandard(reinterpret_cast<const std::uint8_t*>(bytes.data()) + kPiece,
                                                         kShort))},
            {"size", JSONValue::integer(static_cast<std::int64_t>(bytes.size()))},
            {"eof", JSONValue(false)}}));
    };
    std::optional<AgentError> error;
    const std::string got = readBack(mac, error);
    EXPECT_FALSE(error) << error->message;
    EXPECT_TRUE(got == bytes) << got.size();
    const std::vector<std::int64_t> offsets = mac.offsets();
    EXPECT_NE(std::find(offsets.begin(), offsets.end(), static_cast<std::int64_t>(kPiece + kShort)), offsets.end());
    EXPECT_GT(mac.abandoned, 0u);
    EXPECT_EQ(mac.outstanding(), 0u);
}

TEST_F(MacFilesTest, AFileThatStopsShortOfItsSizeIsAnErrorNotALoop) {
    const std::string bytes = randomBytes(kPiece + 5);
    writeFile(remote_, bytes);
    LocalMac mac;
    // Every piece after the first comes back empty, yet claims a larger file.
    mac.beforeRequest = [](const RPCRequest& request) -> std::optional<CallResult> {
        if (request.integer("offset").value_or(0) == 0) return std::nullopt;
        return CallResult(JSONValue(JSONValue::Object{
            {"data", JSONValue("")}, {"size", JSONValue::integer(10 * kPiece)}, {"eof", JSONValue(false)}}));
    };
    std::optional<AgentError> error;
    const std::string got = readBack(mac, error);
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find("shrank"), std::string::npos) << error->message;
    EXPECT_TRUE(got == bytes.substr(0, kPiece));
    EXPECT_EQ(mac.outstanding(), 0u);
}

// ---- fs.put --------------------------------------------------------------------------------------

TEST_F(MacFilesTest, WriteSendsTheFirstPieceAloneThenKeepsAppendsInFlight) {
    const std::string bytes = randomBytes(5 * MacFiles::kPutPieceBytes + 3);
    std::istringstream in(bytes);
    LocalMac mac;
    const std::optional<AgentError> error = MacFiles::write(mac, remote_.string(), in, bytes.size());
    ASSERT_FALSE(error) << error->message;
    EXPECT_TRUE(testing::fileText(remote_) == bytes);
    ASSERT_EQ(mac.started.size(), 6u);
    EXPECT_EQ(mac.started[1].inFlight, 1u) << "the first piece was accepted before any append went";
    EXPECT_EQ(mac.mostInFlight, MacFiles::kPutWindow);
    EXPECT_EQ(mac.outstanding(), 0u);
}

// A piece and the request around it always fit one frame, however long the path.
TEST_F(MacFilesTest, APieceShrinksToLeaveRoomForALongPath) {
    for (std::size_t pathLength : {10u, 20'000u, 300'000u, 716'600u, 716'790u}) {
        SCOPED_TRACE(pathLength);
        const std::string path(pathLength, 'p');
        const std::variant<std::size_t, AgentError> piece = MacFiles::putPieceBytes(path);
        if (pathLength > 716'700) {
            ASSERT_TRUE(std::holds_alternative<AgentError>(piece));
            continue;
        }
        const std::size_t bytes = std::get<std::size_t>(piece);
        EXPECT_EQ(bytes == MacFiles::kPutPieceBytes, pathLength < 10'000) << bytes;
        const Bytes raw(bytes, 0xAB);
        const std::string data = Base64URL::encodeStandard(raw.data(), raw.size());
        const std::string text = RequestSession::requestText(
            "123456789", "fs.put",
            JSONValue(JSONValue::Object{{"path", JSONValue(path)},
                                        {"data", JSONValue(data)},
                                        {"append", JSONValue(true)},
                                        {"part", JSONValue("middle")}}));
        EXPECT_LE(text.size(), E2ESession::maxPlaintext);
        // A shorter piece is as large as fits: no more than a Base64 group and a longer id to spare.
        if (bytes < MacFiles::kPutPieceBytes) {
            EXPECT_GT(text.size() + 4 + 20, E2ESession::maxPlaintext);
        }
    }
}

// A replacing write of several pieces builds the file aside on the Mac: the old one stays until the
// last piece, and a write that stops early leaves it as it was. An appending write adds each piece
// to the file as it comes.
TEST_F(MacFilesTest, AFailedPieceStopsTheWrite) {
    const std::string old = "old content";
    const std::string bytes = randomBytes(4 * MacFiles::kPutPieceBytes);
    const std::filesystem::path part = root_.path() / ".remote.bin.quillory-part";
    struct Case {
        bool append;
        std::filesystem::path growing;  // the file the pieces go to as they come
        std::string left;               // the remote file afterwards
    };
    const std::vector<Case> cases = {
        {false, part, old},
        {true, remote_, old + bytes.substr(0, 2 * MacFiles::kPutPieceBytes)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.append ? "appending" : "replacing");
        writeFile(remote_, old);
        std::istringstream in(bytes);
        LocalMac mac;
        const std::uint64_t failAt = (c.append ? old.size() : 0) + 2 * MacFiles::kPutPieceBytes;
        mac.beforeRequest = [&c, failAt](const RPCRequest&) -> std::optional<CallResult> {
            if (std::filesystem::exists(c.growing) && std::filesystem::file_size(c.growing) == failAt) {
                return CallResult(AgentError::fromMac("EIO", "disk full"));
            }
            return std::nullopt;
        };
        const std::optional<AgentError> error = MacFiles::write(mac, remote_.string(), in, bytes.size(), {}, c.append);
        ASSERT_TRUE(error);
        EXPECT_NE(error->message.find("disk full (after " + std::to_string(2 * MacFiles::kPutPieceBytes) + " bytes"),
                  std::string::npos)
            << error->message;
        // The piece after the failed one was in flight already (and failed too): it is abandoned.
        EXPECT_EQ(mac.started.size(), 4u);
        EXPECT_EQ(mac.abandoned, 1u);
        EXPECT_EQ(mac.outstanding(), 0u);
        EXPECT_TRUE(testing::fileText(remote_) == c.left);
        std::filesystem::remove(part);
    }
}

TEST_F(MacFilesTest, AReplacingWriteMarksItsPiecesAndLandsWholeWithTheLast) {
    constexpr std::size_t kPutPiece = MacFiles::kPutPieceBytes;
    struct Case {
        std::size_t size;
        bool append;
        std::vector<std::string> parts;
    };
    const std::vector<Case> cases = {
        {0, false, {""}},
        {100, false, {""}},
        {kPutPiece, false, {""}},
        {kPutPiece + 1, false, {"first", "last"}},
        {2 * kPutPiece, false, {"first", "last"}},
        {3 * kPutPiece + 7, false, {"first", "middle", "middle", "last"}},
        {3 * kPutPiece + 7, true, {"", "", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.append ? " appended" : " replacing"));
        const std::string old = "old";
        writeFile(remote_, old);
        const std::string bytes = randomBytes(c.size);
        std::istringstream in(bytes);
        LocalMac mac;
        bool oldUntilTheLast = true;
        mac.beforeRequest = [&](const RPCRequest&) -> std::optional<CallResult> {
            if (!c.append && mac.started.size() < c.parts.size()) {
                oldUntilTheLast = oldUntilTheLast && testing::fileText(remote_) == old;
            }
            return std::nullopt;
        };
        const std::optional<AgentError> error = MacFiles::write(mac, remote_.string(), in, bytes.size(), {}, c.append);
        ASSERT_FALSE(error) << error->message;
        EXPECT_EQ(mac.parts(), c.parts);
        EXPECT_TRUE(oldUntilTheLast);
        EXPECT_TRUE(testing::fileText(remote_) == (c.append ? old + bytes : bytes));
        EXPECT_EQ(mac.outstanding(), 0u);
    }
}

}  // namespace
}  // namespace quillory
