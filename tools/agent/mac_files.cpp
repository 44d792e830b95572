#include "tools/agent/mac_files.h"

#include <algorithm>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base64url.h"
#include "core/e2e_session.h"
#include "tools/agent/request_session.h"

namespace quillory::MacFiles {

namespace {

JSONValue params(JSONValue::Object members) { return JSONValue(std::move(members)); }

std::optional<std::int64_t> integerMember(const JSONValue& body, std::string_view key) {
    const JSONValue* member = body[key];
    return member ? member->intValue() : std::nullopt;
}

// A piece as the Mac answered it.
struct Piece {
    Base64URL::Bytes bytes;
    std::uint64_t size;
    bool eof;
};

std::optional<Piece> pieceFrom(const JSONValue& body) {
    const JSONValue* data = body["data"];
    const JSONValue* eof = body["eof"];
    const std::optional<std::int64_t> size = integerMember(body, "size");
    std::optional<Base64URL::Bytes> bytes = data && data->stringPointer() ? Base64URL::decode(*data->stringPointer())
                                                                          : std::nullopt;
    if (!bytes || !eof || !eof->boolValue() || !size) return std::nullopt;
    return Piece{std::move(*bytes), static_cast<std::uint64_t>(*size), *eof->boolValue()};
}

// The pieces of one read in flight, oldest first; those still in flight when the read ends are
// abandoned.
class ReadWindow {
public:
    ReadWindow(MacCaller& mac, const std::string& path) : mac_(mac), path_(path) {}
    ~ReadWindow() { clear(); }
    ReadWindow(const ReadWindow&) = delete;
    ReadWindow& operator=(const ReadWindow&) = delete;

    // Asks for pieces from next on: one while the size is unknown (a small file needs no more),
    // then up to the window's worth below the size last reported. A file that grew past its
    // reported size is read on one piece at a time, until a piece says eof.
    std::optional<AgentError> fill(std::uint64_t knownSize) {
        while (requests_.size() < kGetWindow && (requests_.empty() || next_ < knownSize)) {
            std::variant<RequestId, AgentError> started = mac_.start(
                "fs.get", params({{"path", JSONValue(path_)},
                                  {"offset", JSONValue::integer(static_cast<std::int64_t>(next_))}}));
            if (auto* error = std::get_if<AgentError>(&started)) return *error;
            requests_.push_back(std::move(std::get<RequestId>(started)));
            next_ += kGetPieceBytes;
        }
        return std::nullopt;
    }

    // The outcome of the oldest piece, which is taken out of the window.
    CallResult take() {
        const RequestId id = std::move(requests_.front());
        requests_.pop_front();
        return mac_.finish(id);
    }

    // Abandons the pieces in flight and goes on from offset: the file changed under the read
    // (or the Mac sent a piece of another length), so their offsets no longer follow on.
    void restartAt(std::uint64_t offset) {
        clear();
        next_ = offset;
    }

private:
    void clear() {
        for (const RequestId& id : requests_) mac_.abandon(id);
        requests_.clear();
    }

    MacCaller& mac_;
    const std::string& path_;
    std::deque<RequestId> requests_;
    std::uint64_t next_ = 0;
};

}  // namespace

std::optional<AgentError> read(MacCaller& mac, const std::string& path, const Sink& sink, const Progress& progress) {
    ReadWindow window(mac, path);
    std::uint64_t offset = 0;
    std::uint64_t knownSize = 0;
    for (;;) {
        if (std::optional<AgentError> error = window.fill(knownSize)) return error;
        CallResult result = window.take();
        if (auto* error = std::get_if<AgentError>(&result)) return *error;
        const std::optional<Piece> piece = pieceFrom(std::get<JSONValue>(result));
        if (!piece) return AgentError{AgentFailure::failed, "fs.get " + path + ": the computer's answer is not readable"};
        const std::string_view bytes(reinterpret_cast<const char*>(piece->bytes.data()), piece->bytes.size());
        if (!sink(bytes)) return AgentError{AgentFailure::cannotWrite, "cannot write the local copy of " + path};
        offset += bytes.size();
        knownSize = piece->size;
        if (progress) progress(offset, knownSize);
        if (piece->eof) return std::nullopt;
        // A file that stops growing short of its size would otherwise be asked for forever.
        if (bytes.empty()) return AgentError{AgentFailure::failed, "fs.get " + path + ": the file shrank while reading"};
        if (bytes.size() != kGetPieceBytes) window.restartAt(offset);
    }
}

namespace {

// The next piece of the local input as the parameters of its request.
struct PutPiece {
    JSONValue params;
    std::size_t bytes;
    bool last;  // the input ended within or right after this piece
};

// How the pieces of a whole-file write of several pieces are marked, so that the Mac builds the file
// aside and puts it in place only with the last one. A Mac that predates the marks ignores them and
// appends, as it does for a write that appends anyway.
constexpr std::string_view kFirstPart = "first";
constexpr std::string_view kMiddlePart = "middle";
constexpr std::string_view kLastPart = "last";

// Reads the pieces of a file to write from in, one piece ahead, so that the last one is known when
// it is sent. The first replaces the remote file (unless the whole write appends); each one after
// it appends. An empty input still makes one piece.
class PutReader {
public:
    PutReader(const std::string& path, std::istream& in, bool append, std::size_t pieceBytes)
        : path_(path), in_(in), append_(append), current_(pieceBytes), ahead_(pieceBytes) {}

    // None once the last piece was given.
    std::variant<std::optional<PutPiece>, AgentError> next() {
        if (sent_ == 0) {
            if (!fill(current_, currentBytes_)) return cannotRead();
        } else if (aheadBytes_ == 0) {
            return std::nullopt;
        } else {
            std::swap(current_, ahead_);
            currentBytes_ = aheadBytes_;
        }
        aheadBytes_ = 0;
        if (currentBytes_ == current_.size() && !fill(ahead_, aheadBytes_)) return cannotRead();
        const bool last = aheadBytes_ == 0;
        JSONValue::Object members{
            {"path", JSONValue(path_)},
            {"data", JSONValue(Base64URL::encodeStandard(reinterpret_cast<const std::uint8_t*>(current_.data()),
                                                         currentBytes_))},
            {"append", JSONValue(append_ || sent_ > 0)},
        };
        if (const std::optional<std::string_view> part = partOf(last)) members.emplace("part", JSONValue(*part));
        ++sent_;
        return PutPiece{params(std::move(members)), currentBytes_, last};
    }

private:
    // Reads up to a piece into buffer; false when the input cannot be read.
    bool fill(std::vector<char>& buffer, std::size_t& got) {
        in_.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        got = static_cast<std::size_t>(in_.gcount());
        return !in_.bad();
    }

    AgentError cannotRead() const { return AgentError{AgentFailure::noInput, "cannot read the local file for " + path_}; }

    // The mark of the piece about to be sent: none for an appending write or a file of one piece.
    std::optional<std::string_view> partOf(bool last) const {
        if (append_ || (sent_ == 0 && last)) return std::nullopt;
        if (sent_ == 0) return kFirstPart;
        return last ? kLastPart : kMiddlePart;
    }

    const std::string& path_;
    std::istream& in_;
    const bool append_;
    std::vector<char> current_;
    std::vector<char> ahead_;
    std::size_t currentBytes_ = 0;
    std::size_t aheadBytes_ = 0;
    std::size_t sent_ = 0;
};

// The pieces of one write in flight, oldest first, with their sizes; those still in flight when
// the write ends early are abandoned.
class PutWindow {
public:
    explicit PutWindow(MacCaller& mac) : mac_(mac) {}
    ~PutWindow() {
        for (const auto& [id, bytes] : requests_) mac_.abandon(id);
    }
    PutWindow(const PutWindow&) = delete;
    PutWindow& operator=(const PutWindow&) = delete;

    bool empty() const { return requests_.empty(); }
    std::size_t size() const { return requests_.size(); }

    std::optional<AgentError> send(const PutPiece& piece) {
        std::variant<RequestId, AgentError> started = mac_.start("fs.put", piece.params);
        if (auto* error = std::get_if<AgentError>(&started)) return *error;
        requests_.emplace_back(std::move(std::get<RequestId>(started)), piece.bytes);
        return std::nullopt;
    }

    // The outcome of the oldest piece, which is taken out of the window, and its size.
    std::pair<CallResult, std::size_t> take() {
        auto [id, bytes] = std::move(requests_.front());
        requests_.pop_front();
        return {mac_.finish(id), bytes};
    }

private:
    MacCaller& mac_;
    std::deque<std::pair<RequestId, std::size_t>> requests_;
};

}  // namespace

std::variant<std::size_t, AgentError> putPieceBytes(const std::string& path) {
    // The request around the data, with an id longer than any this agent sends and the longest mark.
    JSONValue::Object members{{"path", JSONValue(path)},
                              {"data", JSONValue("")},
                              {"append", JSONValue(true)},
                              {"part", JSONValue(kMiddlePart)}};
    const std::size_t around = RequestSession::requestText("18446744073709551615", "fs.put", params(std::move(members))).size();
    const std::size_t room = E2ESession::maxPlaintext > around ? E2ESession::maxPlaintext - around : 0;
    const std::size_t fits = room / 4 * 3;  // Base64 makes 4 characters of every 3 bytes
    if (fits == 0) return AgentError{AgentFailure::data, "the path is too long to write to: " + path};
    return std::min(kPutPieceBytes, fits);
}

std::optional<AgentError> write(MacCaller& mac, const std::string& path, std::istream& in,
                                std::optional<std::uint64_t> size, const Progress& progress, bool append) {
    const std::variant<std::size_t, AgentError> pieceBytes = putPieceBytes(path);
    if (const auto* error = std::get_if<AgentError>(&pieceBytes)) return *error;
    PutReader reader(path, in, append, std::get<std::size_t>(pieceBytes));
    PutWindow window(mac);
    std::uint64_t done = 0;
    bool sentLast = false;
    bool firstAccepted = false;
    // Every way out with an error says how far the file got.
    const auto stopped = [&done](AgentError error) {
        if (done > 0) error.message += " (after " + std::to_string(done) + " bytes were written)";
        return error;
    };
    for (;;) {
        // The first piece goes alone: it starts the file and meets any refusal early. The Mac
        // carries out one agent's writes to one path in the order they arrive, so the pieces
        // after it may be in flight together.
        while (!sentLast && window.size() < (firstAccepted ? kPutWindow : 1)) {
            auto upcoming = reader.next();
            if (auto* error = std::get_if<AgentError>(&upcoming)) return stopped(*error);
            std::optional<PutPiece> piece = std::move(std::get<std::optional<PutPiece>>(upcoming));
            if (!piece) {
                sentLast = true;
                break;
            }
            if (std::optional<AgentError> error = window.send(*piece)) return stopped(*error);
            sentLast = piece->last;
        }
        if (window.empty()) return std::nullopt;
        auto [result, bytes] = window.take();
        if (auto* error = std::get_if<AgentError>(&result)) return stopped(std::move(*error));
        firstAccepted = true;
        done += bytes;
        if (progress) progress(done, size);
    }
}

}  // namespace quillory::MacFiles
