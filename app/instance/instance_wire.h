#pragma once
// What a second quillory says to the running one over the local socket, and the answer: one
// JSON object on one line each way.
//
//   {"command":"answer","args":["3","once"]}
//   {"exit":0,"out":"…","err":""}
//
// A request is input from another process: decoding takes only this exact shape, within small
// limits, and leaves the meaning of the words to CommandLine::validate.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

struct InstanceRequest {
    std::string command;
    std::vector<std::string> args;
    bool operator==(const InstanceRequest&) const = default;
};

struct InstanceReply {
    int exitCode = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
    bool operator==(const InstanceReply&) const = default;
};

class InstanceWire {
public:
    // Longest lines, line feed included: a request is a few words, a reply a status listing.
    static constexpr std::size_t kMaxRequestLine = 4096;
    static constexpr std::size_t kMaxReplyLine = 1024 * 1024;
    static constexpr std::size_t kMaxArgs = 8;
    static constexpr std::size_t kMaxWord = 256;

    // One line, ending in a line feed.
    static std::string encode(const InstanceRequest& request);
    static std::string encode(const InstanceReply& reply);
    // A line without its line feed; none unless it is exactly the shape above, within the limits.
    static std::optional<InstanceRequest> decodeRequest(std::string_view line);
    static std::optional<InstanceReply> decodeReply(std::string_view line);
};

}  // namespace quillory
