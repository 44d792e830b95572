#pragma once
// Why a command of the agent failed, and the exit code that tells a script so.
//
// Exit codes follow <sysexits.h>, so that they rarely collide with the status of a command that
// "run" passes through (which is mostly 0-2, 124-128 or 128 + a signal).

#include <optional>
#include <string>
#include <string_view>

namespace quillory {

enum class AgentFailure {
    usage,        // the command line is wrong
    data,         // input that cannot be used: no pairing code, bad JSON, a request the Mac calls bad
    noInput,      // a file or folder that is not there (here or on the Mac)
    notPaired,    // no Mac paired, or none matching --mac
    unavailable,  // the relay cannot be reached, or the Mac is offline
    protocol,     // the relay is not who the pairing code says, or breaks the protocol
    refused,      // the Mac or its user refused, or the pairing was revoked
    timedOut,     // no answer in time (from the relay, the Mac or its user)
    cannotWrite,  // a local file cannot be written
    failed,       // the Mac tried and failed (EIO, EBUSY, ...)
};

struct AgentError {
    AgentFailure kind = AgentFailure::failed;
    std::string message;
    // The Mac's own error code, when the Mac answered with a failure.
    std::optional<std::string> macCode{};

    // The failure the Mac reported for a request, with its code and message.
    static AgentError fromMac(std::string_view code, std::string_view message);

    int exitCode() const;
    bool operator==(const AgentError&) const = default;
};

int exitCodeFor(AgentFailure kind);

}  // namespace quillory
