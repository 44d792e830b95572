#pragma once
// The words a user types after `quillory`: which command they name, whether its arguments fit,
// and the help text. The same check runs in the running instance on what arrives over its
// socket, since that is input from another process.

#include <optional>
#include <string>
#include <vector>

#include "app/instance/instance_wire.h"

namespace quillory {

class CommandLine {
public:
    // The process's exit statuses.
    enum Exit : int { kOk = 0, kFailed = 1, kNotRunning = 3, kUsage = 64 };

    // What plain `quillory` asks of the running instance: show its window.
    static constexpr std::string_view kOpen = "open";

    struct Parsed {
        enum class Action { send, help, version, usage } action = Action::send;
        InstanceRequest request;  // for send
        std::string error;        // for usage
    };

    // The words after the program name.
    static Parsed parse(const std::vector<std::string>& words);
    // Why the request is not one the running instance takes; none when it is.
    static std::optional<std::string> validate(const InstanceRequest& request);
    static std::string helpText();
    static std::string versionText();
};

}  // namespace quillory
