#include "app/methods/sys_info_method.h"

#include <unistd.h>

#include <cmath>

#include "app/methods/shell.h"
#include "core/paths.h"
#include "core/unicode.h"

namespace quillory::Methods {

namespace {

std::string loginShell(const SystemSources& sources) {
    return sources.loginShell.empty() ? Shell::commandShell() : sources.loginShell;
}

// Standard output of a program run with the composed environment; its status does not matter,
// so a missing or failing tool simply gives no text.
std::string outputOf(const std::string& executable, const std::vector<std::string>& arguments, double seconds) {
    return Shell::run(executable, arguments, std::nullopt, std::nullopt, std::nullopt, seconds).stdout;
}

JSONValue firstLineOf(const std::string& executable, const std::vector<std::string>& arguments) {
    return optional(firstLine(outputOf(executable, arguments, kToolVersionSeconds)));
}

std::string homeFolder() {
    std::string home = Paths::homeDirectory().string();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

}  // namespace

JSONValue optional(std::string_view text) {
    std::string trimmed = Unicode::trimmedWhiteSpace(text);
    if (trimmed.empty()) return JSONValue();
    return JSONValue(std::move(trimmed));
}

std::string firstLine(std::string_view text) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty()) return std::string(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return {};
}

JSONValue batteryPercent(const SystemSources& sources) {
    std::optional<int> percent = HostFacts::batteryPercent(sources.powerSupplyDirectory);
    return percent ? JSONValue::integer(*percent) : JSONValue();
}

RPCOutbound systemInfo(const RPCRequest& request, const SystemSources& sources) {
    const std::string home = homeFolder();
    const std::string shell = loginShell(sources);
    JSONValue::Object info;
    info["name"] = JSONValue(HostFacts::hostName(sources.machineInfoFile));
    info["model"] = optional(HostFacts::productName(sources.dmiDirectory));
    info["os"] = JSONValue(HostFacts::osName(sources.osReleaseFiles));
    info["arch"] = optional(outputOf(sources.uname, {"-m"}, kUnameSeconds));
    info["user"] = JSONValue(HostFacts::userName());
    info["home"] = JSONValue(home);
    info["cwd"] = JSONValue(home);
    info["shell"] = JSONValue(shell);  // the one "run" uses
    info["uptime"] = JSONValue(std::round(HostFacts::uptimeSeconds()));
    info["battery"] = batteryPercent(sources);
    info["xcode"] = firstLineOf(sources.xcodebuild, {"-version"});
    info["node"] = firstLineOf(shell, {"-lc", "node -v"});
    info["python"] = firstLineOf(shell, {"-lc", "python3 -V"});
    return RPCOutbound::response(request.id, JSONValue(std::move(info)));
}

}  // namespace quillory::Methods
