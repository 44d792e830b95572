#include "tools/agent/agent_error.h"

#include <sysexits.h>

#include <array>
#include <utility>

namespace quillory {

namespace {

struct ExitCode {
    AgentFailure kind;
    int code;
};

constexpr std::array<ExitCode, 10> kExitCodes{{
    {AgentFailure::usage, EX_USAGE},
    {AgentFailure::data, EX_DATAERR},
    {AgentFailure::noInput, EX_NOINPUT},
    {AgentFailure::notPaired, EX_CONFIG},
    {AgentFailure::unavailable, EX_UNAVAILABLE},
    {AgentFailure::protocol, EX_PROTOCOL},
    {AgentFailure::refused, EX_NOPERM},
    {AgentFailure::timedOut, EX_TEMPFAIL},
    {AgentFailure::cannotWrite, EX_CANTCREAT},
    {AgentFailure::failed, 1},
}};

struct MacCode {
    std::string_view code;
    AgentFailure kind;
    std::string_view what;  // leads the message the user reads
};

// The codes the Mac answers with; any other code is a plain failure.
constexpr std::array<MacCode, 7> kMacCodes{{
    {"DENIED", AgentFailure::refused, "refused by the computer"},
    {"POLICY", AgentFailure::refused, "refused by the computer's policy"},
    {"TIMEOUT", AgentFailure::timedOut, "not approved in time on the computer"},
    {"ENOENT", AgentFailure::noInput, "not found on the computer"},
    {"BAD_PARAMS", AgentFailure::data, "the computer cannot use this request"},
    {"EIO", AgentFailure::failed, "failed on the computer"},
    {"EBUSY", AgentFailure::failed, "the computer is busy"},
}};

}  // namespace

AgentError AgentError::fromMac(std::string_view code, std::string_view message) {
    AgentFailure kind = AgentFailure::failed;
    std::string what = "failed on the computer";
    for (const MacCode& entry : kMacCodes) {
        if (entry.code != code) continue;
        kind = entry.kind;
        what = entry.what;
    }
    return AgentError{kind, what + " (" + std::string(code) + "): " + std::string(message), std::string(code)};
}

int AgentError::exitCode() const { return exitCodeFor(kind); }

int exitCodeFor(AgentFailure kind) {
    for (const ExitCode& entry : kExitCodes) {
        if (entry.kind == kind) return entry.code;
    }
    return 1;
}

}  // namespace quillory
