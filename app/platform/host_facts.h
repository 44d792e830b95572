#pragma once
// Facts about the machine that "sys.info" reports, read from where Linux keeps them: the
// firmware's product name (DMI), the battery's charge (power-supply class), the distribution's
// name (os-release), the pretty host name (machine-info), the user database and the boot clock.
// Every reader takes its location as a parameter so tests can point it at a fake tree.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::HostFacts {

inline constexpr std::string_view kDmiDirectory = "/sys/class/dmi/id";
inline constexpr std::string_view kPowerSupplyDirectory = "/sys/class/power_supply";
inline constexpr std::string_view kMachineInfoFile = "/etc/machine-info";
// The distribution's own file first, the vendor's copy when it is missing.
inline const std::vector<std::string> kOsReleaseFiles = {"/etc/os-release", "/usr/lib/os-release"};
// What the os-release format prescribes when PRETTY_NAME is not given.
inline constexpr std::string_view kDefaultOsName = "Linux";

// The whole content of a file; no value when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

// The KEY=value assignments of an os-release or machine-info text, read as a shell would:
// values may be quoted with double or single quotes, a backslash outside single quotes escapes
// the next character, and blanks outside quotes around a value are dropped. Blank lines,
// comments and lines without "=" are skipped; a later assignment wins.
std::map<std::string, std::string> parseAssignments(std::string_view text);

// PRETTY_HOSTNAME of a machine-info text, trimmed of white space; none when unset or blank.
std::optional<std::string> prettyHostName(std::string_view machineInfo);

// PRETTY_NAME of the first readable file; kDefaultOsName when none gives one.
std::string osName(const std::vector<std::string>& files = kOsReleaseFiles);

// The firmware's product name as the file holds it (untrimmed); empty when unreadable.
std::string productName(std::string_view dmiDirectory = kDmiDirectory);

// The charge in percent of the machine's own battery: the first (by name) supply of type
// "Battery" that does not power an attached device (a wireless mouse reports scope "Device").
// No value when there is none or its capacity is not a whole number.
std::optional<int> batteryPercent(std::string_view powerSupplyDirectory = kPowerSupplyDirectory);

// The pretty host name from machine-info when set, else the network host name.
std::string hostName(const std::string& machineInfoFile = std::string(kMachineInfoFile));

// The login name of the user the process runs as; $USER when the user database has none.
std::string userName();

// Seconds since the system started, including time spent suspended.
double uptimeSeconds();

}  // namespace quillory::HostFacts
