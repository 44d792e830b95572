#include "app/methods/sys_info_method.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/host_facts.h"
#include "tests/support/temp_directory.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

// A temporary folder with helpers to fill it.
class TempDir {
public:
    const fs::path& path() const { return temp_.path(); }

    void write(const fs::path& relative, const std::string& content) const {
        fs::path file = path() / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }
    std::string script(const std::string& name, const std::string& body) const {
        write(name, "#!/bin/sh\n" + body);
        fs::permissions(path() / name, fs::perms::owner_all);
        return (path() / name).string();
    }

private:
    testing::TemporaryDirectory temp_{"sysinfo"};
};

TEST(SystemInfoOptional, TrimsAndTurnsNothingIntoNull) {
    struct Case {
        std::string text;
        JSONValue expected;
    };
    const std::vector<Case> cases = {
        {"", JSONValue()},
        {" \t\r\n ", JSONValue()},
        {"\u3000\u2028", JSONValue()},  // Unicode white space and line separator count too
        {"x86_64\n", JSONValue("x86_64")},
        {"  Xcode 15.0 \r\n", JSONValue("Xcode 15.0")},
        {"two\nlines\n", JSONValue("two\nlines")},
    };
    for (const Case& c : cases) EXPECT_EQ(Methods::optional(c.text), c.expected) << c.text;
}

TEST(SystemInfoFirstLine, SkipsEmptyLinesAndSplitsOnlyAtLineFeeds) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"\n\n", ""},
        {"v20.1.0", "v20.1.0"},
        {"\n\nXcode 15.0\nBuild version 15A240d\n", "Xcode 15.0"},
        {"Python 3.11.2\r\n", "Python 3.11.2\r"},
        {"  \nsecond", "  "},  // only empty lines are dropped, blank ones are lines
        {"a\tb c\n", "a\tb c"},
    };
    for (const Case& c : cases) EXPECT_EQ(Methods::firstLine(c.text), c.expected) << c.text;
}

TEST(HostFactsAssignments, ReadsShellStyleValues) {
    auto values = HostFacts::parseAssignments(
        "# comment\n"
        "NAME=\"Debian GNU/Linux\"\n"
        "  ID=debian  \n"
        "PRETTY_NAME='Single \"quoted\"'\n"
        "VARIANT=\"say \\\"hi\\\" \\\\ \\$HOME\"\n"
        "\n"
        "not an assignment\n"
        "=orphan\n"
        "EMPTY=\n"
        "ID=last wins");
    EXPECT_EQ(values, (std::map<std::string, std::string>{
                          {"NAME", "Debian GNU/Linux"},
                          {"ID", "last wins"},
                          {"PRETTY_NAME", "Single \"quoted\""},
                          {"VARIANT", "say \"hi\" \\ $HOME"},
                          {"EMPTY", ""},
                      }));
}

TEST(HostFactsOsName, PrefersFirstReadableFileAndDefaultsToLinux) {
    TempDir dir;
    dir.write("etc", "NAME=Fedora\nPRETTY_NAME=\"Fedora Linux 40 (Workstation)\"\n");
    dir.write("vendor", "PRETTY_NAME=\"Vendor copy\"\n");
    dir.write("bare", "NAME=Bare\n");
    const std::string missing = (dir.path() / "missing").string();
    const std::string etc = (dir.path() / "etc").string();
    const std::string vendor = (dir.path() / "vendor").string();
    const std::string bare = (dir.path() / "bare").string();

    EXPECT_EQ(HostFacts::osName({etc, vendor}), "Fedora Linux 40 (Workstation)");
    EXPECT_EQ(HostFacts::osName({missing, vendor}), "Vendor copy");
    // The vendor copy is a fallback for a missing file, not for a missing name.
    EXPECT_EQ(HostFacts::osName({bare, vendor}), "Linux");
    EXPECT_EQ(HostFacts::osName({missing}), "Linux");
}

// machine-info is read with the same shell quoting rules wherever the pretty name is wanted.
TEST(HostFactsHostName, PrettyNameFromMachineInfo) {
    const struct {
        const char* contents;
        std::optional<std::string> name;
    } cases[] = {
        {"PRETTY_HOSTNAME=\"Lennart's Laptop\"\nICON_NAME=computer-laptop\n", "Lennart's Laptop"},
        {"ICON_NAME=x\nPRETTY_HOSTNAME='Zoë \"Desk\"'", "Zoë \"Desk\""},
        {"PRETTY_HOSTNAME=plain\\ name  \n", "plain name"},
        {"PRETTY_HOSTNAME=\"a \\\"b\\\" c\"", "a \"b\" c"},
        {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
        {"#PRETTY_HOSTNAME=commented\nNOT_PRETTY_HOSTNAME=x\n", std::nullopt},
        {"PRETTY_HOSTNAME=\n", std::nullopt},
        {"", std::nullopt},
        // An escaped blank at the end is part of the value, not a stray backslash.
        {"PRETTY_HOSTNAME=desk\\ \n", "desk"},
        {"PRETTY_HOSTNAME='Zoë'\r\nCHASSIS=desktop\r\n", "Zoë"},
        {"  PRETTY_HOSTNAME= \"  Studio \"  \n", "Studio"},
    };
    for (const auto& c : cases) EXPECT_EQ(HostFacts::prettyHostName(c.contents), c.name) << c.contents;
}

TEST(HostFactsHostName, PrettyNameFirstThenNetworkName) {
    TempDir dir;
    dir.write("pretty", "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's Laptop\"\n");
    dir.write("blank", "PRETTY_HOSTNAME=\"  \"\n");
    char network[256] = {};
    ASSERT_EQ(::gethostname(network, sizeof network - 1), 0);

    EXPECT_EQ(HostFacts::hostName((dir.path() / "pretty").string()), "Ada's Laptop");
    EXPECT_EQ(HostFacts::hostName((dir.path() / "blank").string()), network);
    EXPECT_EQ(HostFacts::hostName((dir.path() / "missing").string()), network);
}

class FakePowerSupplies : public ::testing::Test {
protected:
    void supply(const std::string& name, const std::string& type, const std::string& capacity,
                const std::string& scope = "") {
        dir.write(name + "/type", type + "\n");
        if (!capacity.empty()) dir.write(name + "/capacity", capacity + "\n");
        if (!scope.empty()) dir.write(name + "/scope", scope + "\n");
    }
    JSONValue battery() const {
        Methods::SystemSources sources;
        sources.powerSupplyDirectory = dir.path().string();
        return Methods::batteryPercent(sources);
    }
    TempDir dir;
};

TEST_F(FakePowerSupplies, DesktopWithoutBatteryGivesNull) {
    supply("AC", "Mains", "");
    EXPECT_EQ(battery(), JSONValue());
}

TEST_F(FakePowerSupplies, MissingClassGivesNull) {
    Methods::SystemSources sources;
    sources.powerSupplyDirectory = (dir.path() / "absent").string();
    EXPECT_EQ(Methods::batteryPercent(sources), JSONValue());
}

TEST_F(FakePowerSupplies, ReportsTheMachinesOwnBatteryNotAPeripheral) {
    supply("AC", "Mains", "");
    supply("hidpp_battery_0", "Battery", "15", "Device");
    supply("BAT1", "Battery", "40");
    supply("BAT0", "Battery", "85");
    EXPECT_EQ(battery(), JSONValue::integer(85));
}

TEST_F(FakePowerSupplies, UnreadableCapacityGivesNull) {
    supply("BAT0", "Battery", "85%");
    EXPECT_EQ(battery(), JSONValue());
}

TEST(HostFactsProductName, ReadsDmiProductNameAsModel) {
    TempDir dir;
    dir.write("product_name", "ThinkPad X1 Carbon Gen 11\n");
    EXPECT_EQ(HostFacts::productName(dir.path().string()), "ThinkPad X1 Carbon Gen 11\n");
    EXPECT_EQ(HostFacts::productName((dir.path() / "absent").string()), "");
}

// The whole method against a fake machine: every source redirected, the programs replaced by
// scripts (or missing), so each member's gathering rule is visible in the reply.
TEST(SystemInfo, GathersEachMemberFromItsSource) {
    TempDir dir;
    dir.write("dmi/product_name", "  Framework Laptop 13 \n");
    dir.write("power/BAT0/type", "Battery\n");
    dir.write("power/BAT0/capacity", "57\n");
    dir.write("os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    dir.write("machine-info", "PRETTY_HOSTNAME=Workbench\n");
    Methods::SystemSources sources;
    sources.dmiDirectory = (dir.path() / "dmi").string();
    sources.powerSupplyDirectory = (dir.path() / "power").string();
    sources.osReleaseFiles = {(dir.path() / "os-release").string()};
    sources.machineInfoFile = (dir.path() / "machine-info").string();
    sources.uname = (dir.path() / "no-uname").string();
    // Output counts even when the status is a failure; the first non-empty line is taken.
    sources.xcodebuild = dir.script("xcodebuild", "printf '\\nXcode 15.0\\nBuild version 15A240d\\n'\nexit 1\n");
    // Echoes the command it was asked to run, so the probes' arguments show in the reply.
    sources.loginShell = dir.script("shell", "[ \"$1\" = -lc ] && printf '%s\\n' \"$2\"\n");

    RPCRequest request{"7", "sys.info", JSONValue(JSONValue::Object{})};
    RPCOutbound reply = Methods::systemInfo(request, sources);
    ASSERT_EQ(reply.kind(), RPCOutbound::Kind::response);
    const auto& response = std::get<RPCOutbound::Response>(reply.value());
    EXPECT_EQ(response.id, "7");
    const JSONValue& info = response.body;
    EXPECT_EQ(*info["name"], JSONValue("Workbench"));
    EXPECT_EQ(*info["model"], JSONValue("Framework Laptop 13"));
    EXPECT_EQ(*info["os"], JSONValue("Debian GNU/Linux 12 (bookworm)"));
    EXPECT_EQ(*info["arch"], JSONValue());
    EXPECT_EQ(*info["battery"], JSONValue::integer(57));
    EXPECT_EQ(*info["xcode"], JSONValue("Xcode 15.0"));
    EXPECT_EQ(*info["node"], JSONValue("node -v"));
    EXPECT_EQ(*info["python"], JSONValue("python3 -V"));
    EXPECT_EQ(*info["home"], *info["cwd"]);
}

// One call against this machine: every member present with its kind.
TEST(SystemInfo, RealMachineAnswersEveryMemberWithItsKind) {
    RPCRequest request{"1", "sys.info", JSONValue(JSONValue::Object{})};
    RPCOutbound reply = Methods::systemInfo(request);
    ASSERT_EQ(reply.kind(), RPCOutbound::Kind::response);
    const JSONValue& info = std::get<RPCOutbound::Response>(reply.value()).body;
    ASSERT_NE(info.objectValue(), nullptr);

    using Kind = JSONValue::Kind;
    struct Member {
        std::string name;
        std::vector<Kind> kinds;
    };
    const std::vector<Member> members = {
        {"name", {Kind::String}},          {"model", {Kind::String, Kind::Null}},
        {"os", {Kind::String}},            {"arch", {Kind::String, Kind::Null}},
        {"user", {Kind::String}},          {"home", {Kind::String}},
        {"cwd", {Kind::String}},           {"uptime", {Kind::Number}},
        {"battery", {Kind::Number, Kind::Null}}, {"xcode", {Kind::String, Kind::Null}},
        {"node", {Kind::String, Kind::Null}},    {"python", {Kind::String, Kind::Null}},
        {"shell", {Kind::String}},
    };
    EXPECT_EQ(info.objectValue()->size(), members.size());
    for (const Member& member : members) {
        const JSONValue* value = info[member.name];
        ASSERT_NE(value, nullptr) << member.name;
        EXPECT_NE(std::find(member.kinds.begin(), member.kinds.end(), value->kind()), member.kinds.end())
            << member.name;
    }
    // Facts this machine certainly has.
    EXPECT_FALSE(info["name"]->stringValue()->empty());
    EXPECT_FALSE(info["user"]->stringValue()->empty());
    EXPECT_TRUE(info["home"]->stringValue()->starts_with("/"));
    EXPECT_FALSE(info["os"]->stringValue()->empty());
    EXPECT_EQ(*info["uptime"]->doubleValue(), std::round(*info["uptime"]->doubleValue()));
    EXPECT_GT(*info["uptime"]->doubleValue(), 0);
    utsname system{};
    ASSERT_EQ(::uname(&system), 0);
    EXPECT_EQ(*info["arch"], JSONValue(system.machine));
}

}  // namespace
}  // namespace quillory
