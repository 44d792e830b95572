#include "tools/agent/mac_files.h"

#include <vector>

#include "core/base64url.h"

namespace quillory::MacFiles {

namespace {

JSONValue params(JSONValue::Object members) { return JSONValue(std::move(members)); }

std::optional<std::int64_t> integerMember(const JSONValue& body, std::string_view key) {
    const JSONValue* member = body[key];
    return member ? member->intValue() : std::nullopt;
}

}  // namespace

std::optional<AgentError> read(MacCaller& mac, const std::string& path, const Sink& sink, const Progress& progress) {
    std::uint64_t offset = 0;
    for (;;) {
        CallResult result = mac.call("fs.get", params({{"path", JSONValue(path)},
                                                       {"offset", JSONValue::integer(static_cast<std::int64_t>(offset))}}));
        if (auto* error = std::get_if<AgentError>(&result)) return *error;
        const JSONValue& body = std::get<JSONValue>(result);
        const JSONValue* data = body["data"];
        const JSONValue* eof = body["eof"];
        const std::optional<std::int64_t> size = integerMember(body, "size");
        const std::optional<Base64URL::Bytes> bytes = data && data->stringPointer() ? Base64URL::decode(*data->stringPointer())
                                                                         : std::nullopt;
        if (!bytes || !eof || !eof->boolValue() || !size) {
            return AgentError{AgentFailure::failed, "fs.get " + path + ": the Mac's answer is not readable"};
        }
        const std::string_view piece(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (!sink(piece)) return AgentError{AgentFailure::cannotWrite, "cannot write the local copy of " + path};
        offset += bytes->size();
        if (progress) progress(offset, static_cast<std::uint64_t>(*size));
        if (*eof->boolValue()) return std::nullopt;
        // A file that stops growing short of its size would otherwise be asked for forever.
        if (bytes->empty()) return AgentError{AgentFailure::failed, "fs.get " + path + ": the file shrank while reading"};
    }
}

std::optional<AgentError> write(MacCaller& mac, const std::string& path, std::istream& in,
                                std::optional<std::uint64_t> size, const Progress& progress, bool append) {
    std::vector<char> buffer(kPutPieceBytes);
    std::uint64_t done = 0;
    bool first = true;
    for (;;) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (in.bad()) return AgentError{AgentFailure::noInput, "cannot read the local file for " + path};
        // An empty file still needs its one write; after that, the end of input ends the loop.
        if (got == 0 && !first) return std::nullopt;
        const std::string data = Base64URL::encodeStandard(reinterpret_cast<const std::uint8_t*>(buffer.data()), got);
        CallResult result = mac.call("fs.put", params({{"path", JSONValue(path)},
                                                       {"data", JSONValue(data)},
                                                       {"append", JSONValue(append || !first)}}));
        if (auto* error = std::get_if<AgentError>(&result)) {
            if (!first) error->message += " (after " + std::to_string(done) + " bytes were written)";
            return *error;
        }
        first = false;
        done += got;
        if (progress) progress(done, size);
        if (got < buffer.size()) return std::nullopt;
    }
}

}  // namespace quillory::MacFiles
