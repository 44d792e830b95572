#pragma once
// The "sys.info" method: a description of this machine for the agent (its name, model, system,
// architecture, user, home folder, uptime, battery charge and the versions of a few developer
// tools). It never fails: whatever cannot be learned is null.

#include <string>
#include <string_view>
#include <vector>

#include "app/platform/host_facts.h"
#include "core/json_value.h"
#include "core/rpc.h"

namespace quillory::Methods {

// Where the facts come from. The defaults are the real machine; tests point them elsewhere.
struct SystemSources {
    std::string dmiDirectory = std::string(HostFacts::kDmiDirectory);
    std::string powerSupplyDirectory = std::string(HostFacts::kPowerSupplyDirectory);
    std::vector<std::string> osReleaseFiles = HostFacts::kOsReleaseFiles;
    std::string machineInfoFile = std::string(HostFacts::kMachineInfoFile);
    std::string uname = "/usr/bin/uname";
    std::string xcodebuild = "/usr/bin/xcodebuild";
    // Runs the node and python probes as a login shell, so the user's own PATH applies.
    // Empty: the shell "run" uses (Shell::commandShell).
    std::string loginShell;
};

// Time limits of the auxiliary programs, in seconds.
inline constexpr double kUnameSeconds = 5;
inline constexpr double kToolVersionSeconds = 15;

// Blocks for as long as the auxiliary programs take (each up to its limit, one after another).
RPCOutbound systemInfo(const RPCRequest& request, const SystemSources& sources = {});

// The text trimmed of white space and line breaks at both ends; null when nothing is left.
JSONValue optional(std::string_view text);

// The first non-empty line of the text (split at line feeds); empty when there is none.
std::string firstLine(std::string_view text);

// The battery's charge in percent as a number; null without a battery.
JSONValue batteryPercent(const SystemSources& sources = {});

}  // namespace quillory::Methods
