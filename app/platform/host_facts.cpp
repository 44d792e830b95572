#include "app/platform/host_facts.h"

#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/unicode.h"

namespace quillory::HostFacts {

namespace {

constexpr std::string_view kPrettyName = "PRETTY_NAME";
constexpr std::string_view kPrettyHostName = "PRETTY_HOSTNAME";
constexpr std::string_view kProductNameFile = "product_name";
constexpr std::string_view kTypeFile = "type";
constexpr std::string_view kScopeFile = "scope";
constexpr std::string_view kCapacityFile = "capacity";
constexpr std::string_view kBatteryType = "Battery";
constexpr std::string_view kDeviceScope = "Device";
constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trimmedBlanks(std::string_view text) {
    std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// A one-value sysfs attribute without its trailing line feed; empty when unreadable.
std::string attribute(const std::filesystem::path& folder, std::string_view name) {
    std::optional<std::string> text = readFile((folder / name).string());
    return text ? std::string(trimmedBlanks(*text)) : std::string();
}

bool isBlank(char c) { return kBlanks.find(c) != std::string_view::npos; }

// Undoes the quoting of one assignment's value, as a shell reading the line would: '...' is
// literal, "..." and bare text honour backslash escapes, and blanks outside quotes are dropped
// at both ends (a quoted or escaped blank stays).
std::string unquoted(std::string_view raw) {
    std::string value;
    std::size_t kept = 0;  // length of value up to its last character that is not a bare blank
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote == 0 && isBlank(c)) {
            if (!value.empty()) value += c;
            continue;
        }
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else value += c;
        } else if (c == '\\' && i + 1 < raw.size()) {
            value += raw[++i];
        } else if (c == '"' || (c == '\'' && quote == 0)) {
            quote = (quote == c) ? 0 : c;
        } else {
            value += c;
        }
        kept = value.size();
    }
    value.resize(kept);
    return value;
}

std::optional<int> wholeNumber(std::string_view text) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(content).str();
}

std::map<std::string, std::string> parseAssignments(std::string_view text) {
    std::map<std::string, std::string> values;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        line.remove_prefix(std::min(line.size(), line.find_first_not_of(kBlanks)));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        values.insert_or_assign(std::string(trimmedBlanks(line.substr(0, equals))),
                                unquoted(line.substr(equals + 1)));
    }
    return values;
}

std::string osName(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        std::optional<std::string> text = readFile(file);
        if (!text) continue;
        auto values = parseAssignments(*text);
        auto found = values.find(std::string(kPrettyName));
        if (found != values.end() && !found->second.empty()) return found->second;
        return std::string(kDefaultOsName);
    }
    return std::string(kDefaultOsName);
}

std::string productName(std::string_view dmiDirectory) {
    return readFile((std::filesystem::path(dmiDirectory) / kProductNameFile).string()).value_or("");
}

std::optional<int> batteryPercent(std::string_view powerSupplyDirectory) {
    std::error_code error;
    std::vector<std::filesystem::path> supplies;
    for (const auto& entry : std::filesystem::directory_iterator(powerSupplyDirectory, error)) {
        supplies.push_back(entry.path());
    }
    std::sort(supplies.begin(), supplies.end());
    for (const auto& supply : supplies) {
        if (attribute(supply, kTypeFile) != kBatteryType) continue;
        if (attribute(supply, kScopeFile) == kDeviceScope) continue;
        return wholeNumber(attribute(supply, kCapacityFile));
    }
    return std::nullopt;
}

std::optional<std::string> prettyHostName(std::string_view machineInfo) {
    const auto values = parseAssignments(machineInfo);
    const auto found = values.find(std::string(kPrettyHostName));
    if (found == values.end()) return std::nullopt;
    std::string name = Unicode::trimmedWhiteSpace(found->second);
    if (name.empty()) return std::nullopt;
    return name;
}

std::string hostName(const std::string& machineInfoFile) {
    if (std::optional<std::string> text = readFile(machineInfoFile)) {
        if (std::optional<std::string> name = prettyHostName(*text)) return *name;
    }
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string userName() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    const char* fromEnvironment = std::getenv("USER");
    return fromEnvironment != nullptr ? fromEnvironment : "";
}

double uptimeSeconds() {
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace quillory::HostFacts
