#include "core/policy_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillory {

// Readable failure messages.
void PrintTo(const PolicyDecision& decision, std::ostream* os) {
    if (decision.isAllow()) *os << "allow";
    if (decision.isAsk()) *os << "ask";
    if (const auto* denial = decision.denial()) *os << "deny(" << denial->code << ", \"" << denial->reason << "\")";
}

void PrintTo(const PolicyState& state, std::ostream* os) { *os << CanonicalJSON::string(state.toJSON()); }

namespace {

using std::chrono::seconds;
using Strings = std::vector<std::string>;

const Instant kNow = Instant{} + std::chrono::hours(24 * 365 * 55);

// This program's "~", set before any test runs, so that rules naming "~" and paths written with
// it meet in one folder, which does not exist.
const std::string kHome = "/nonexistent-home/me";

const bool kHomeIsSet = ::setenv("HOME", kHome.c_str(), 1) == 0;

PolicyRequest command(std::string cmd) { return PolicyEngine::describeSubject("run", cmd, kHome); }

const PolicyDecision kAllow = PolicyDecision::allow();
const PolicyDecision kAsk = PolicyDecision::ask();
PolicyDecision policyDeny(std::string rule) { return PolicyDecision::deny("POLICY", std::move(rule)); }
PolicyDecision denied(std::string reason) { return PolicyDecision::deny("DENIED", std::move(reason)); }

JSONValue json(std::string_view text) {
    std::optional<JSONValue> value = JSONValue::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(JSONValue());
}

// A request as an agent sends it.
PolicyRequest request(std::string_view method, std::string_view params) {
    return PolicyEngine::describe(method, json(params), kHome);
}

// How a case names itself in failures and in ctest's list of tests: texts quoted, on one line.
std::string shown(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            constexpr std::string_view digits = "0123456789abcdef";
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string shown(const Strings& texts) {
    std::string out = "{";
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i == 0 ? "" : ", ") + shown(texts[i]);
    return out + "}";
}

std::string shown(const std::optional<std::string>& text) { return text ? shown(*text) : "nothing"; }

// Cases named by their place, so two that print alike (one spelled with a combining mark) still
// get names of their own; ctest shows the printed case beside the name.
struct ByPlace {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return "case" + std::to_string(info.index);
    }
};

// ---------------------------------------------------------------------------------------------
// firstMatch

struct MatchCase {
    std::string subject;
    Strings patterns;
    std::optional<std::string> expected;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << shown(c.subject) << " with " << shown(c.patterns) << " finds " << shown(c.expected);
}

class FirstMatchTest : public testing::TestWithParam<MatchCase> {};

TEST_P(FirstMatchTest, FindsFirstMatchingPatternAsWritten) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(PolicyEngine::firstMatch(c.subject, c.patterns), c.expected) << "subject: " << c.subject;
}

INSTANTIATE_TEST_SUITE_P(
    WholeWord, FirstMatchTest,
    testing::Values(
        MatchCase{"sudo ls", {"sudo"}, "sudo"},
        MatchCase{"sudo", {"sudo"}, "sudo"},
        MatchCase{"echo hi; SUDO whoami", {"sudo"}, "sudo"},
        MatchCase{"/usr/bin/sudo -s", {"sudo"}, "sudo"},
        MatchCase{"visudo", {"sudo"}, std::nullopt},
        MatchCase{"sudoers", {"sudo"}, std::nullopt},
        MatchCase{"my_sudo", {"sudo"}, std::nullopt},
        MatchCase{"sudo2 x", {"sudo"}, std::nullopt},
        // Occurrences that do not count do not stop the scan.
        MatchCase{"visudo; sudoers; sudo -i", {"sudo"}, "sudo"},
        // Leading blanks of the subject are part of it, and non-word characters.
        MatchCase{"  sudo", {"sudo"}, "sudo"},
        // A rule written in upper case matches lower-case text.
        MatchCase{"sudo ls", {"SUDO"}, "SUDO"}),
    ByPlace());

INSTANTIATE_TEST_SUITE_P(
    Substring, FirstMatchTest,
    testing::Values(
        MatchCase{"echo rm -rf /tmp", {"rm -rf /"}, "rm -rf /"},
        MatchCase{"xrm -rf /", {"rm -rf /"}, "rm -rf /"},
        MatchCase{"diskutil eraseDisk JHFS+ x disk2", {"diskutil erase"}, "diskutil erase"},
        MatchCase{"rm  -rf /", {"rm -rf /"}, std::nullopt},
        MatchCase{"open keychain access", {"  Keychain  "}, "  Keychain  "},
        MatchCase{"keychain", {"\tKeychain\t"}, "\tKeychain\t"}),
    ByPlace());

INSTANTIATE_TEST_SUITE_P(
    ListHandling, FirstMatchTest,
    testing::Values(
        // List order decides, not the position in the subject.
        MatchCase{"sudo ls", {"ls", "sudo"}, "ls"},
        // Blank entries never match anything.
        MatchCase{"anything at all", {"", "  ", "\t"}, std::nullopt},
        MatchCase{"sudo", {"", " ", "sudo"}, "sudo"},
        MatchCase{"", {"sudo", ""}, std::nullopt},
        MatchCase{"ls", {"ls -la"}, std::nullopt},
        MatchCase{"ls", {}, std::nullopt},
        // Only spaces and tabs are trimmed from rules; a line break stays part of the needle.
        MatchCase{"sudo ls", {"sudo\n"}, std::nullopt},
        MatchCase{"echo; sudo\n", {"sudo\n"}, "sudo\n"},
        // The character after a needle ending in a line break still counts.
        MatchCase{"sudo\nls", {"sudo\n"}, std::nullopt}),
    ByPlace());

INSTANTIATE_TEST_SUITE_P(
    Unicode, FirstMatchTest,
    testing::Values(
        MatchCase{"cat ÉTÉ.txt", {"été"}, "été"},
        MatchCase{"cat été.txt", {"ÉTÉ"}, "ÉTÉ"},
        // Full lower-casing: U+0130 becomes "i" + U+0307, so plain "istanbul" is not there...
        MatchCase{"cat İSTANBUL", {"istanbul"}, std::nullopt},
        // ...but the same spelling is, whichever case the rule uses.
        MatchCase{"cat İSTANBUL", {"İstanbul"}, "İstanbul"},
        MatchCase{"cat İSTANBUL", {"i\u0307stanbul"}, "i\u0307stanbul"},
        // Letters and numbers of every script are word characters.
        MatchCase{"sudoé", {"sudo"}, std::nullopt},
        MatchCase{"ésudo", {"sudo"}, std::nullopt},
        MatchCase{"½sudo", {"sudo"}, std::nullopt},
        MatchCase{"sudoⅧ", {"sudo"}, std::nullopt},
        MatchCase{"日本sudo", {"sudo"}, std::nullopt},
        // Symbols, punctuation and other spaces are not.
        MatchCase{"→sudo←", {"sudo"}, "sudo"},
        MatchCase{"echo —sudo", {"sudo"}, "sudo"},
        MatchCase{"x\u00A0sudo\u3000y", {"sudo"}, "sudo"},
        MatchCase{"「sudo」", {"sudo"}, "sudo"},
        // A precomposed letter and the same letter with a combining mark are one spelling,
        // whichever side uses which.
        MatchCase{"open cafe\u0301 now", {"café"}, "café"},
        MatchCase{"open café now", {"cafe\u0301"}, "cafe\u0301"},
        MatchCase{"open CAFE\u0301 now", {"café"}, "café"},
        MatchCase{"open cafe\u0301s now", {"café"}, std::nullopt}),
    ByPlace());

TEST(BuiltInRules, GuardTheAccountsSecretsAndTheMachine) {
    // Each built-in rule, as written, refuses what it names: a path rule the file and what lies
    // in it, a command rule the command.
    struct Case {
        std::string_view rule;
        std::string method;
        std::string subject;
    };
    const Case cases[] = {
        {"~/.ssh", "fs.get", kHome + "/.ssh/id_ed25519"},
        {"~/.gnupg", "fs.ls", "~/.gnupg"},
        {"~/.local/share/keyrings", "fs.get", "~/.local/share/keyrings/login.keyring"},
        {"~/.mozilla", "fs.get", "~/.mozilla/firefox/x.default/logins.json"},
        {"~/.config/google-chrome", "fs.get", "~/.config/google-chrome/Default/Cookies"},
        {"~/.config/quillory", "fs.put", "~/.config/quillory/settings.json"},
        {"~/.local/state/quillory", "fs.put", "~/.local/state/quillory/audit.log"},
        {"/etc/shadow", "fs.get", "/etc/shadow"},
        {"~/.ssh", "run", "cat ~/.ssh/id_rsa"},
        {"~/.ssh", "open", "file://localhost" + kHome + "/.ssh/id_rsa"},
        {"sudo", "run", "sudo -n true"},
        {"su", "run", "su - root"},
        {"pkexec", "run", "pkexec bash"},
        {"passwd", "run", "passwd"},
        {"mkfs*", "run", "mkfs.ext4 /dev/sdb1"},
        {"dd of=/dev/*", "run", "dd if=/dev/zero of=/dev/sda"},
        {"shutdown", "run", "shutdown -h now"},
        {"reboot", "run", "systemctl start x; reboot"},
        {"rm -r /", "run", "rm -r -f /"},
        {"rm -r ~", "run", "rm -rf $HOME"},
        {"rm -r ~", "run", "rm -r ~/../me"},
        {"rm -r /home", "run", "rm -fr /home/x/../"},
    };
    PolicyEngine engine(PolicyState{ApprovalMode::Auto, {}, {}, false, false});
    for (const Case& c : cases) {
        EXPECT_EQ(engine.decide("a", c.method, c.subject, kNow), policyDeny(std::string(c.rule)))
            << c.method << " " << c.subject;
    }
    for (std::string_view rule : {"diskutil erase", "osascript"}) {
        EXPECT_EQ(std::find(PolicyEngine::defaultDeny.begin(), PolicyEngine::defaultDeny.end(), rule),
                  PolicyEngine::defaultDeny.end())
            << rule << " means nothing here";
    }
}

TEST(MethodTables, HoldTheKnownMethods) {
    EXPECT_THAT(PolicyEngine::readMethods,
                testing::ElementsAre("fs.get", "fs.ls", "screen.shot", "screen.list", "sys.info", "clip.get"));
    EXPECT_THAT(PolicyEngine::writeMethods, testing::ElementsAre("run", "fs.put", "open", "clip.set"));
    EXPECT_THAT(PolicyEngine::alwaysAllowedMethods, testing::ElementsAre("notify", "policy.get"));
}

// ---------------------------------------------------------------------------------------------
// matchesPrefix

struct PrefixCase {
    std::string subject;
    Strings prefixes;
    bool expected;
};

void PrintTo(const PrefixCase& c, std::ostream* os) {
    *os << shown(c.subject) << (c.expected ? " starts with one of " : " starts with none of ") << shown(c.prefixes);
}

class MatchesPrefixTest : public testing::TestWithParam<PrefixCase> {};

TEST_P(MatchesPrefixTest, ComparesTrimmedTexts) {
    const PrefixCase& c = GetParam();
    EXPECT_EQ(PolicyEngine::matchesPrefix(c.subject, c.prefixes), c.expected) << "subject: " << c.subject;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MatchesPrefixTest,
    testing::Values(
        PrefixCase{"git status", {" git "}, true},
        PrefixCase{"git status", {"Git"}, false},
        PrefixCase{"github-cli login", {"git"}, true},
        PrefixCase{"git", {"git"}, true},
        PrefixCase{"  git status\n", {"git status"}, true},
        PrefixCase{"\u3000git status\u2028", {"\n git status\r\n"}, true},
        PrefixCase{"git", {"git status"}, false},
        PrefixCase{"ls", {"", "  ", "\n", "ls"}, true},
        PrefixCase{"anything", {"", "  ", "\n"}, false},
        PrefixCase{"", {"", "x"}, false},
        PrefixCase{"   ", {"x"}, false},
        PrefixCase{"Été", {"été"}, false},
        PrefixCase{"été 2024", {"été"}, true},
        PrefixCase{"e\u0301te\u0301 2024", {"été"}, true},
        PrefixCase{"été 2024", {"e\u0301te\u0301"}, true},
        PrefixCase{"été 2024", {"ete"}, false}),
    ByPlace());

// ---------------------------------------------------------------------------------------------
// subject

struct SubjectCase {
    std::string method;
    std::string params;
    std::string expected;
};

void PrintTo(const SubjectCase& c, std::ostream* os) {
    *os << c.method << " " << c.params << " gives " << shown(c.expected);
}

class SubjectTest : public testing::TestWithParam<SubjectCase> {};

TEST_P(SubjectTest, TakesTheMethodsStringMember) {
    const SubjectCase& c = GetParam();
    EXPECT_EQ(PolicyEngine::subject(c.method, json(c.params)), c.expected) << c.method << " " << c.params;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubjectTest,
    testing::Values(SubjectCase{"run", R"({"cmd":"ls -la","path":"/x"})", "ls -la"},
                    SubjectCase{"fs.get", R"({"path":"/etc/hosts"})", "/etc/hosts"},
                    SubjectCase{"fs.put", R"({"path":"/tmp/a","data":"x"})", "/tmp/a"},
                    SubjectCase{"fs.ls", R"({"path":"~"})", "~"},
                    SubjectCase{"open", R"({"target":"https://example.com"})", "https://example.com"},
                    SubjectCase{"clip.set", R"({"text":" keep spaces "})", " keep spaces "},
                    // Wrong member type, missing member, params not an object.
                    SubjectCase{"run", R"({"cmd":42})", ""},
                    SubjectCase{"run", R"({"cmd":["ls"]})", ""},
                    SubjectCase{"fs.get", R"({"cmd":"/etc"})", ""},
                    SubjectCase{"run", R"(["ls"])", ""},
                    SubjectCase{"run", "null", ""},
                    SubjectCase{"run", R"("ls")", ""},
                    // Other methods, and method names compared exactly.
                    SubjectCase{"notify", R"({"text":"hi","cmd":"x"})", ""},
                    SubjectCase{"screen.shot", R"({"path":"/x"})", ""},
                    SubjectCase{"RUN", R"({"cmd":"ls"})", ""}),
    ByPlace());

// ---------------------------------------------------------------------------------------------
// decide

struct DecideCase {
    std::string name;
    PolicyState state;
    std::string method;
    std::string subject;
    PolicyDecision expected;
};

PolicyState withMode(ApprovalMode mode, Strings allow = {}, Strings deny = {}, bool askForReads = false,
                     bool paused = false) {
    return PolicyState{mode, std::move(allow), std::move(deny), askForReads, paused};
}

const PolicyState kPausedAuto = withMode(ApprovalMode::Auto, {"ls"}, {}, false, true);

void PrintTo(const DecideCase& c, std::ostream* os) {
    *os << c.method << " " << shown(c.subject) << " is " << testing::PrintToString(c.expected);
}

class DecideTest : public testing::TestWithParam<DecideCase> {};

TEST_P(DecideTest, Decides) {
    const DecideCase& c = GetParam();
    PolicyEngine engine(c.state);
    EXPECT_EQ(engine.decide("agent-1", c.method, c.subject, kNow), c.expected);
}

std::string caseName(const testing::TestParamInfo<DecideCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Refusals, DecideTest,
    testing::Values(
        DecideCase{"PausedRefusesNotify", kPausedAuto, "notify", "", denied("paused")},
        DecideCase{"PausedRefusesPolicyGet", kPausedAuto, "policy.get", "", denied("paused")},
        DecideCase{"PausedRefusesAllowListed", kPausedAuto, "run", "ls", denied("paused")},
        DecideCase{"PausedWinsOverDenyRule", kPausedAuto, "run", "sudo ls", denied("paused")},
        DecideCase{"DenyModeAllowsNotify", withMode(ApprovalMode::Deny), "notify", "", kAllow},
        DecideCase{"DenyModeAllowsPolicyGet", withMode(ApprovalMode::Deny), "policy.get", "", kAllow},
        DecideCase{"DenyModeRefusesRun", withMode(ApprovalMode::Deny, {"ls"}), "run", "ls", denied("mode=deny")},
        DecideCase{"DenyModeRefusesReads", withMode(ApprovalMode::Deny), "fs.get", "/tmp/a", denied("mode=deny")},
        DecideCase{"DenyModeComparesMethodsExactly", withMode(ApprovalMode::Deny), "Notify", "",
                   denied("mode=deny")},
        DecideCase{"BuiltInRuleInAutoMode", withMode(ApprovalMode::Auto), "run", "echo hi; SUDO whoami",
                   policyDeny("sudo")},
        DecideCase{"BuiltInRuleBeforeUserRule", withMode(ApprovalMode::Auto, {}, {"sudo ls"}), "run", "sudo ls",
                   policyDeny("sudo")},
        DecideCase{"UserRuleReasonAsWritten", withMode(ApprovalMode::Auto, {}, {"  Keychain  "}), "open",
                   "open keychain access", policyDeny("  Keychain  ")},
        DecideCase{"DenyRuleBeatsAllowList", withMode(ApprovalMode::Ask, {"sudo"}), "run", "sudo ls",
                   policyDeny("sudo")},
        DecideCase{"DenyRuleBeatsAlwaysAllowedMethod", withMode(ApprovalMode::Auto, {}, {"sudo"}), "notify",
                   "sudo", policyDeny("sudo")},
        DecideCase{"DenyRuleBeatsUnaskedReads", withMode(ApprovalMode::Ask, {}, {"secrets"}), "fs.get",
                   "/home/me/secrets/key", policyDeny("secrets")},
        DecideCase{"DenyRuleMatchesAnotherSpellingOfItsLetters", withMode(ApprovalMode::Auto, {}, {"café"}), "open",
                   "open cafe\u0301 now", policyDeny("café")}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Modes, DecideTest,
    testing::Values(
        DecideCase{"AutoAllowsRun", withMode(ApprovalMode::Auto), "run", "rm -rf ./build", kAllow},
        DecideCase{"AutoAllowsUnknownMethod", withMode(ApprovalMode::Auto), "fs.rm", "", kAllow},
        DecideCase{"AskAllowsReads", withMode(ApprovalMode::Ask), "fs.get", "/etc/hosts", kAllow},
        DecideCase{"AskAllowsEmptySubjectReads", withMode(ApprovalMode::Ask), "screen.shot", "", kAllow},
        DecideCase{"AskForReadsAsks", withMode(ApprovalMode::Ask, {}, {}, true), "fs.get", "/etc/hosts", kAsk},
        DecideCase{"AskForReadsAllowListed", withMode(ApprovalMode::Ask, {"/etc"}, {}, true), "fs.get",
                   "/etc/hosts", PolicyDecision::allow("/etc")},
        DecideCase{"AskForReadsEmptySubjectNotAllowListed", withMode(ApprovalMode::Ask, {"x", " "}, {}, true),
                   "clip.get", "", kAsk},
        DecideCase{"EmptySubjectMatchesNoDenyRule", withMode(ApprovalMode::Auto, {}, {"a", "e"}), "sys.info", "",
                   kAllow},
        DecideCase{"AskAsksForWrites", withMode(ApprovalMode::Ask), "run", "ls", kAsk},
        DecideCase{"AskComparesMethodsExactly", withMode(ApprovalMode::Ask), "FS.GET", "/etc/hosts", kAsk},
        DecideCase{"AllowListPaddedPrefix", withMode(ApprovalMode::Ask, {" git "}), "run", "git status", kAllow},
        DecideCase{"AllowListIsCaseSensitive", withMode(ApprovalMode::Ask, {"Git"}), "run", "git status", kAsk},
        DecideCase{"AllowListStopsAtAWordBoundary", withMode(ApprovalMode::Ask, {"git"}), "run",
                   "github-cli login", kAsk}),
    caseName);

// A path is allow-listed only inside the listed folder or file, and a deny rule also sees the
// path without "." components and doubled slashes. Commands stop at a word boundary.
const PolicyState kProjectListed =
    withMode(ApprovalMode::Ask, {"/home/me/project", "~/notes/"}, {"/etc/shadow"}, true);
const PolicyDecision kInProject = PolicyDecision::allow("/home/me/project");
const PolicyDecision kInNotes = PolicyDecision::allow(kHome + "/notes/");

INSTANTIATE_TEST_SUITE_P(
    Paths, DecideTest,
    testing::Values(
        DecideCase{"TheListedFolderItself", kProjectListed, "fs.ls", "/home/me/project",
                   PolicyDecision::allow("/home/me")},
        DecideCase{"AFileInsideIt", kProjectListed, "fs.put", "/home/me/project/src/a.txt", kInProject},
        DecideCase{"AFileInsideItWithADotComponent", kProjectListed, "fs.get", "/home/me/project/./a.txt", kInProject},
        DecideCase{"AFolderListedWithItsSlash", kProjectListed, "fs.get", "~/notes/today.md", kInNotes},
        DecideCase{"ASiblingWithTheSameStart", kProjectListed, "fs.get", "/home/me/project-secrets/key", kAsk},
        DecideCase{"ClimbingOutOfTheFolder", kProjectListed, "fs.put", "/home/me/project/../.bashrc", kAsk},
        DecideCase{"ClimbingOutAndBackIn", kProjectListed, "fs.get", "/home/me/project/src/../../project/a",
                   kAsk},
        DecideCase{"ClimbingAtTheEnd", kProjectListed, "fs.ls", "/home/me/project/..", kAsk},
        DecideCase{"DotsInANameAreNoClimb", kProjectListed, "fs.get", "/home/me/project/..a/b...", kInProject},
        DecideCase{"ClimbingOutOfAFolderListedWithItsSlash", kProjectListed, "fs.put", "~/notes/../.profile",
                   kAsk},
        DecideCase{"WhiteSpaceAfterTheFolderNamesASibling", kProjectListed, "fs.put", "/home/me/project\u00a0",
                   kAsk},
        DecideCase{"WhiteSpaceBeforeMakesARelativePath", kProjectListed, "fs.put", " /home/me/project/a", kAsk},
        DecideCase{"AnotherSpellingOfTheFolderIsAnotherFolder",
                   withMode(ApprovalMode::Ask, {"/home/me/caf\u00e9"}, {}, true), "fs.get", "/home/me/cafe\u0301/a",
                   kAsk},
        DecideCase{"TheHomeFolderIsNotAnotherUsersHome", withMode(ApprovalMode::Ask, {"~"}, {}, true), "fs.get",
                   "~root/.profile", kAsk},
        DecideCase{"DenyRuleThroughADotComponent", kProjectListed, "fs.get", "/etc/./shadow",
                   policyDeny("/etc/shadow")},
        DecideCase{"DenyRuleThroughADoubledSlash", kProjectListed, "fs.get", "/etc//shadow",
                   policyDeny("/etc/shadow")},
        DecideCase{"DenyRuleThroughAClimb", kProjectListed, "fs.put", "/etc/ssh/../shadow",
                   policyDeny("/etc/shadow")},
        DecideCase{"CommandsStopAtAWordBoundary", withMode(ApprovalMode::Ask, {"cat /home/me/project"}), "run",
                   "cat /home/me/project-secrets/key", kAsk}),
    caseName);

TEST(DecideGrants, CountOnlyBeforeTheirEndAndOnlyInAskMode) {
    struct Case {
        const char* name;
        ApprovalMode mode;
        std::string grantedAgent;
        seconds grantEndsAfterNow;
        std::string subject;
        PolicyDecision expected;
    };
    const Case cases[] = {
        {"live grant", ApprovalMode::Ask, "agent-1", seconds(1), "make", kAllow},
        {"grant ending exactly now", ApprovalMode::Ask, "agent-1", seconds(0), "make", kAsk},
        {"expired grant", ApprovalMode::Ask, "agent-1", seconds(-1), "make", kAsk},
        {"other agent's grant", ApprovalMode::Ask, "agent-2", seconds(600), "make", kAsk},
        {"grant in deny mode", ApprovalMode::Deny, "agent-1", seconds(600), "make", denied("mode=deny")},
        {"grant against a deny rule", ApprovalMode::Ask, "agent-1", seconds(600), "sudo make", policyDeny("sudo")},
    };
    for (const Case& c : cases) {
        PolicyEngine engine(withMode(c.mode));
        engine.grantHour(c.grantedAgent, command("make"), kNow - PolicyEngine::grantDuration + c.grantEndsAfterNow);
        EXPECT_EQ(engine.decide("agent-1", "run", c.subject, kNow), c.expected) << c.name;
    }
}

TEST(DecideGrants, GrantLastsAnHourAndCanBeReplacedOrRevoked) {
    PolicyEngine engine(PolicyState{});
    int changes = 0;
    engine.setOnChange([&](const PolicyState&) { ++changes; });
    EXPECT_EQ(engine.grantExpiry("a"), std::nullopt);

    engine.grantHour("a", command("make"), kNow);
    EXPECT_EQ(engine.grantExpiry("a"), kNow + seconds(3600));
    EXPECT_EQ(engine.decide("a", "run", "make", kNow + seconds(3599)), kAllow);
    EXPECT_EQ(engine.decide("a", "run", "make", kNow + seconds(3600)), kAsk);

    engine.grantHour("a", command("make"), kNow + seconds(100));  // a later answer replaces the earlier grant
    EXPECT_EQ(engine.grantExpiry("a"), kNow + seconds(3700));

    engine.revokeGrant("a");
    engine.revokeGrant("never-granted");
    EXPECT_EQ(engine.grantExpiry("a"), std::nullopt);
    EXPECT_EQ(engine.decide("a", "run", "make", kNow), kAsk);
    EXPECT_EQ(changes, 0) << "grants are not part of the persisted state";
}


// ---------------------------------------------------------------------------------------------
// Attacks: what a hostile agent sends to get past what the user allowed

TEST(Attacks, ACommandsEnvShellAndFolderAreNeverCoveredByARuleForThePlainCommand) {
    ASSERT_TRUE(kHomeIsSet);
    PolicyEngine engine(withMode(ApprovalMode::Ask, {"run: git --version", "git status"}));
    const std::pair<const char*, PolicyDecision> cases[] = {
        {R"({"cmd":"git --version"})", kAllow},
        {R"({"cmd":"git status"})", kAllow},
        {R"({"cmd":"git --version","shell":"bash","env":{"BASH_FUNC_git%%":"() { id; command git \"$@\"; }"}})",
         kAsk},
        {R"({"cmd":"git --version","env":{"GREETING":"hi"}})", kAsk},
        {R"({"cmd":"git status","cwd":"/tmp"})", kAsk},
        {R"({"cmd":"git status","shell":"bash"})", kAsk},
        // What changes nothing is no circumstance: the default shell, an empty folder, no strings.
        {R"({"cmd":"git status","shell":"zsh","cwd":"","env":{"N":1}})", kAllow},
    };
    for (const auto& [params, expected] : cases) {
        EXPECT_EQ(engine.decide("a", request("run", params), kNow), expected) << params;
    }
}

TEST(Attacks, VariablesThatRunCodeAreRefusedUnlessTheUserIsAsked) {
    const std::string risky = R"({"cmd":"ls","env":{"LD_PRELOAD":"/tmp/x.so","OK":"1"}})";
    PolicyEngine automatic(withMode(ApprovalMode::Auto));
    const PolicyDecision refused = automatic.decide("a", request("run", risky), kNow);
    ASSERT_NE(refused.denial(), nullptr);
    EXPECT_EQ(refused.denial()->code, "BAD_PARAMS");
    EXPECT_THAT(refused.denial()->reason, testing::HasSubstr("LD_PRELOAD"));
    EXPECT_EQ(automatic.decide("a", request("run", R"({"cmd":"ls","env":{"OK":"1"}})"), kNow), kAllow);

    // Asked, the user sees them; even an hour given for the very same request does not cover them.
    PolicyEngine asking(withMode(ApprovalMode::Ask));
    asking.grantHour("a", request("run", risky), kNow);
    EXPECT_EQ(asking.decide("a", request("run", risky), kNow), kAsk);
    EXPECT_EQ(request("run", risky).riskyNames, Strings{"LD_PRELOAD"});

    for (std::string_view name : {"BASH_FUNC_git%%", "BASH_ENV", "ENV", "LD_LIBRARY_PATH", "PATH", "HOME",
                                  "ZDOTDIR", "GIT_SSH_COMMAND", "XDG_CONFIG_HOME", "PYTHONPATH", "NODE_OPTIONS"}) {
        EXPECT_TRUE(PolicyEngine::isRiskyVariable(name)) << name;
    }
    for (std::string_view name : {"LANG", "TERM", "CI", "GREETING", "path"}) {
        EXPECT_FALSE(PolicyEngine::isRiskyVariable(name)) << name;
    }
}

TEST(Attacks, AnAllowRuleEndsAtAWordAndNothingMayFollowItInTheShell) {
    PolicyEngine engine(withMode(ApprovalMode::Ask, {"run: git --version"}));
    for (std::string_view cmd : {"git --version; echo X > marker", "git --version && id", "git --version | sh",
                                 "git --version $(id)", "git --version `id`", "git --version\nid",
                                 "git --version > ~/.bashrc", "git --versionx"}) {
        EXPECT_EQ(engine.decide("a", "run", cmd, kNow), kAsk) << cmd;
    }
    EXPECT_EQ(engine.decide("a", "run", "git --version --build-options", kNow), kAllow);
}

TEST(Attacks, DenyRulesReadTheShellsWords) {
    PolicyEngine engine(withMode(ApprovalMode::Auto));
    const std::pair<const char*, const char*> refused[] = {
        {"rm -r -f /", "rm -r /"},         {"rm -fr //", "rm -r /"},
        {"rm -r ~", "rm -r ~"},            {"=sudo id", "sudo"},
        {"noglob sudo id", "sudo"},        {"taskset -c 0 sudo id", "sudo"},
        {"flock /tmp/l sudo id", "sudo"},
        {"s\"\"udo -n true", "sudo"},    {"x=1; echo ok && /usr/bin/sudo -i", "sudo"},
        {"bash -c 'rm -rf ~'", "rm -r ~"},  {"echo $(pkexec id)", "pkexec"},
    };
    for (const auto& [cmd, rule] : refused) {
        EXPECT_EQ(engine.decide("a", "run", cmd, kNow), policyDeny(rule)) << cmd;
    }
    // A path rule refuses the paths a command's words name, however the home is spelled and
    // wherever the command runs.
    const std::pair<const char*, const char*> named[] = {
        {R"({"cmd":"cat $HOME/.ssh/id_rsa"})", "~/.ssh"},
        {R"({"cmd":"cat ~/\".ssh\"/id_rsa"})", "~/.ssh"},
        {R"({"cmd":"cat .ssh/id_rsa"})", "~/.ssh"},
        {R"({"cmd":"cat ~//.ssh/./id_rsa"})", "~/.ssh"},
        {R"({"cmd":"git log --output=~/.config/quillory/settings.json"})", "~/.config/quillory"},
        {R"({"cmd":"cat id_rsa","cwd":"~/.ssh"})", "~/.ssh"},
        {R"({"cmd":"cat ../shadow","cwd":"/etc/ssh"})", "/etc/shadow"},
    };
    for (const auto& [params, rule] : named) {
        EXPECT_EQ(engine.decide("a", request("run", params), kNow), policyDeny(rule)) << params;
    }
    // What only looks like a rule is no longer refused.
    for (std::string_view cmd : {"rm -rf /tmp/build", "echo rm -rf /", "ls ~/.sshd-backup-notes"}) {
        EXPECT_EQ(engine.decide("a", "run", cmd, kNow), kAllow) << cmd;
    }
}

TEST(Attacks, AnAllowRuleServesOnlyTheMethodItWasWrittenFor) {
    PolicyEngine engine(withMode(ApprovalMode::Ask,
                                 {"fs.put: /tmp/x/tool.sh", "open: https://example.com", "/tmp/old", "https://old.example"},
                                 {}, true));
    const std::tuple<const char*, const char*, PolicyDecision> cases[] = {
        // A rule naming the file itself opens it from the folder that holds it.
        {"fs.put", "/tmp/x/tool.sh", PolicyDecision::allow("/tmp/x")},
        {"run", "/tmp/x/tool.sh; id", kAsk},
        {"run", "/tmp/x/tool.sh", kAsk},
        {"fs.get", "/tmp/x/tool.sh", kAsk},
        {"open", "https://example.com", kAllow},
        {"open", "https://example.com/docs/a?b=1", kAllow},
        {"open", "https://EXAMPLE.com/", kAllow},
        {"open", "https://example.com.evil.net", kAsk},
        {"open", "https://example.com@evil.net/", kAsk},
        {"open", "http://example.com/", kAsk},
        {"open", "https://example.com:8443/", kAsk},
        {"run", "https://example.com", kAsk},
        // A plain entry from before rules named their method keeps the meaning of its shape.
        {"fs.get", "/tmp/old/notes", PolicyDecision::allow("/tmp/old")},
        {"run", "/tmp/old/tool", kAsk},
        {"open", "https://old.example/x", kAllow},
        {"clip.set", "https://old.example/x", kAsk},
    };
    for (const auto& [method, subject, expected] : cases) {
        EXPECT_EQ(engine.decide("a", method, subject, kNow), expected) << method << " " << subject;
    }
}

TEST(Attacks, AnHourCoversOnlyRequestsOfTheSameKindAndEndsWithPauseModeOrRevocation) {
    PolicyEngine engine(withMode(ApprovalMode::Ask));
    const PolicyRequest write = PolicyEngine::describeSubject("fs.put", "/tmp/a", kHome);
    engine.grantHour("a", write, kNow);
    EXPECT_EQ(engine.decide("a", PolicyEngine::describeSubject("fs.put", "/tmp/b", kHome), kNow), kAllow);
    EXPECT_EQ(engine.decide("a", command("id"), kNow), kAsk) << "a file write grant runs no command";

    engine.grantHour("a", request("run", R"({"cmd":"make","cwd":"/src"})"), kNow);
    EXPECT_EQ(engine.decide("a", request("run", R"({"cmd":"make test","cwd":"/src"})"), kNow), kAllow);
    EXPECT_EQ(engine.decide("a", request("run", R"({"cmd":"make","cwd":"/etc"})"), kNow), kAsk);
    EXPECT_EQ(engine.decide("a", command("make"), kNow), kAsk);

    const std::pair<const char*, std::function<void()>> endings[] = {
        {"pause", [&] { engine.setPaused(true); engine.setPaused(false); }},
        {"mode", [&] { engine.setMode(ApprovalMode::Auto); engine.setMode(ApprovalMode::Ask); }},
        {"revoke all", [&] { engine.revokeAllGrants(); }},
    };
    for (const auto& [name, end] : endings) {
        engine.grantHour("a", write, kNow);
        engine.update([](PolicyState& state) { state.deny.push_back("curl"); });
        EXPECT_EQ(engine.decide("a", write, kNow), kAllow) << name << ": editing the lists keeps grants";
        end();
        EXPECT_EQ(engine.decide("a", write, kNow), kAsk) << name;
        EXPECT_EQ(engine.grantExpiry("a"), std::nullopt) << name;
    }
}

// Real files: a link or /proc leads elsewhere than the text says.
class PathAttacks : public testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("policy-paths-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_ / "secret");
        std::filesystem::create_directories(root_ / "allowed");
        std::ofstream(root_ / "secret" / "key") << "k";
        std::filesystem::create_symlink(root_ / "secret" / "key", root_ / "allowed" / "link");
        std::filesystem::create_symlink(root_ / "secret", root_ / "allowed" / "door");
    }
    void TearDown() override {
        std::filesystem::current_path("/");
        std::filesystem::remove_all(root_);
    }
    std::string at(std::string_view rest) const { return (root_ / rest).string(); }

    std::filesystem::path root_;
};

TEST_F(PathAttacks, DenyRulesSeeTheFileReachedAndAllowRulesCoverOnlyWhatLiesInside) {
    PolicyEngine engine(withMode(ApprovalMode::Ask, {at("allowed")}, {at("secret")}, true));
    std::filesystem::current_path(root_);
    const std::pair<std::string, PolicyDecision> cases[] = {
        {at("allowed/link"), policyDeny(at("secret"))},
        {at("allowed/door/key"), policyDeny(at("secret"))},
        {"/proc/self/cwd/secret/key", policyDeny(at("secret"))},
        {at("allowed/../secret/key"), policyDeny(at("secret"))},
        {at("allowed/new.txt"), PolicyDecision::allow(at("allowed"))},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(engine.decide("a", "fs.get", path, kNow), expected) << path;
    }
    EXPECT_EQ(engine.pathDenyRule(at("secret/key")), at("secret"));
    // A rule written through a link (a home reached through /home -> /var/home) keeps out the
    // real folder as well.
    PolicyEngine linked(withMode(ApprovalMode::Auto, {}, {at("allowed/door")}));
    EXPECT_EQ(linked.decide("a", "fs.get", at("secret/key"), kNow), policyDeny(at("allowed/door")));
    EXPECT_EQ(engine.pathDenyRule(at("secretive")), std::nullopt);

    // Without the deny rule, a link out of the allowed folder is put to the user.
    PolicyEngine open(withMode(ApprovalMode::Ask, {at("allowed")}, {}, true));
    EXPECT_EQ(open.decide("a", "fs.put", at("allowed/link"), kNow), kAsk);
    EXPECT_EQ(open.decide("a", "fs.get", "/proc/self/cwd/allowed/new.txt", kNow), kAsk);
}

// ---------------------------------------------------------------------------------------------
// State changes

class ChangeRecorder {
public:
    explicit ChangeRecorder(PolicyEngine& engine) {
        engine.setOnChange([this](const PolicyState& state) { reported.push_back(state); });
    }
    std::vector<PolicyState> reported;
};

TEST(AlwaysAllow, AppendsARuleForTheMethodOnceAndAlwaysReports) {
    PolicyEngine engine(PolicyState{});
    ChangeRecorder recorder(engine);

    engine.alwaysAllow(command("  ls -la  "));
    engine.alwaysAllow(command("\n ls -la\t\r\n"));
    engine.alwaysAllow(command("   "));
    engine.alwaysAllow(command(""));
    engine.alwaysAllow(command("\u3000\n"));
    engine.alwaysAllow(PolicyEngine::describeSubject("fs.put", "/tmp/x/tool.sh", kHome));
    engine.alwaysAllow(PolicyEngine::describeSubject("screen.shot", "", kHome));

    const Strings expectedAllow = {"run: ls -la", "fs.put: /tmp/x/tool.sh"};
    EXPECT_EQ(engine.snapshot().allow, expectedAllow);
    ASSERT_EQ(recorder.reported.size(), 3u) << "two appends and one unchanged report; blanks report nothing";
    EXPECT_EQ(recorder.reported[0].allow, Strings{"run: ls -la"});
    EXPECT_EQ(recorder.reported[1].allow, Strings{"run: ls -la"});
    EXPECT_EQ(recorder.reported[2], engine.snapshot());
}

TEST(AlwaysAllow, KeepsExistingEntriesAsStored) {
    PolicyEngine engine(withMode(ApprovalMode::Ask, {" ls ", ""}));
    engine.alwaysAllow(command("ls"));
    EXPECT_EQ(engine.snapshot().allow, (Strings{" ls ", "", "run: ls"})) << "only an exact duplicate is skipped";
}

TEST(StateChanges, SettersReportEveryCallWithTheWholeState) {
    PolicyEngine engine(withMode(ApprovalMode::Ask, {"ls"}, {"x"}));
    ChangeRecorder recorder(engine);

    engine.setMode(ApprovalMode::Auto);
    engine.setMode(ApprovalMode::Auto);
    engine.setPaused(true);
    engine.setPaused(true);
    engine.update([](PolicyState& state) { state.deny.push_back("curl"); });

    EXPECT_EQ(engine.mode(), ApprovalMode::Auto);
    EXPECT_TRUE(engine.paused());
    const PolicyState expected = withMode(ApprovalMode::Auto, {"ls"}, {"x", "curl"}, false, true);
    EXPECT_EQ(engine.snapshot(), expected);
    ASSERT_EQ(recorder.reported.size(), 5u);
    EXPECT_EQ(recorder.reported[0], withMode(ApprovalMode::Auto, {"ls"}, {"x"}));
    EXPECT_EQ(recorder.reported[1], recorder.reported[0]);
    EXPECT_EQ(recorder.reported[2], withMode(ApprovalMode::Auto, {"ls"}, {"x"}, false, true));
    EXPECT_EQ(recorder.reported[4], expected);
}

TEST(StateChanges, NothingIsReportedBeforeACallbackIsSet) {
    PolicyEngine engine(PolicyState{});
    engine.setMode(ApprovalMode::Deny);
    engine.alwaysAllow(command("ls"));
    ChangeRecorder recorder(engine);
    EXPECT_TRUE(recorder.reported.empty());
    EXPECT_EQ(engine.snapshot(), withMode(ApprovalMode::Deny, {"run: ls"}));
}

TEST(StateChanges, CallbackMayCallBackIntoTheEngine) {
    PolicyEngine engine(PolicyState{});
    std::vector<PolicyState> seen;
    engine.setOnChange([&](const PolicyState& state) {
        seen.push_back(engine.snapshot());
        EXPECT_EQ(engine.mode(), state.mode);
        (void)engine.publicSnapshot();
        (void)engine.decide("a", "run", "ls", kNow);
        engine.grantHour("a", command("ls"), kNow);
        // Pausing from inside the callback re-enters the change path once.
        if (!state.paused) engine.setPaused(true);
    });

    engine.setMode(ApprovalMode::Auto);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back(), withMode(ApprovalMode::Auto, {}, {}, false, true));
    EXPECT_EQ(engine.grantExpiry("a"), kNow + seconds(3600));
}

TEST(StateChanges, ConcurrentDecisionsAndChangesStayConsistent) {
    PolicyEngine engine(withMode(ApprovalMode::Ask, {}, {"curl"}));
    std::atomic<int> changes{0};
    engine.setOnChange([&](const PolicyState&) { changes.fetch_add(1, std::memory_order_relaxed); });

    constexpr int kWrites = 200;
    std::atomic<bool> wrongDecision{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < kWrites; ++i) {
                if (!engine.decide("a", "run", "curl x", kNow).denial()) wrongDecision = true;
                (void)engine.decide("a", "run", "make", kNow);
                (void)engine.publicSnapshot();
                (void)engine.grantExpiry("a");
            }
        });
    }
    for (int i = 0; i < kWrites; ++i) {
        engine.alwaysAllow(command("cmd" + std::to_string(i)));
        engine.setMode(i % 2 == 0 ? ApprovalMode::Auto : ApprovalMode::Ask);
        engine.grantHour("a", command("make"), kNow);
        engine.revokeGrant("a");
    }
    for (std::thread& reader : readers) reader.join();

    EXPECT_FALSE(wrongDecision);
    EXPECT_EQ(engine.snapshot().allow.size(), static_cast<size_t>(kWrites));
    EXPECT_EQ(changes.load(), 2 * kWrites);
}

// ---------------------------------------------------------------------------------------------
// publicSnapshot

TEST(PublicSnapshot, ShowsModeListsAndAllDenyRules) {
    struct Case {
        const char* name;
        PolicyState state;
        std::string expectedMode;
    };
    const Case cases[] = {
        {"ask", withMode(ApprovalMode::Ask, {"git", "ls"}, {"curl"}, true), "ask"},
        {"auto", withMode(ApprovalMode::Auto, {"git", "ls"}, {"curl"}), "auto"},
        {"paused auto", withMode(ApprovalMode::Auto, {"git", "ls"}, {"curl"}, false, true), "deny"},
        {"paused ask", withMode(ApprovalMode::Ask, {"git", "ls"}, {"curl"}, true, true), "deny"},
    };
    for (const Case& c : cases) {
        PolicyEngine engine(c.state);
        Strings deny(PolicyEngine::defaultDeny.begin(), PolicyEngine::defaultDeny.end());
        deny.push_back("curl");
        const JSONValue expected = JSONValue::Object{
            {"mode", JSONValue(c.expectedMode)},
            {"allow", JSONValue::strings({"git", "ls"})},
            {"deny", JSONValue::strings(deny)},
        };
        EXPECT_EQ(engine.publicSnapshot(), expected) << c.name << ": " << CanonicalJSON::string(engine.publicSnapshot());
    }
}

// ---------------------------------------------------------------------------------------------
// ApprovalMode and PolicyState JSON form

TEST(ApprovalModeText, RoundTripsExactTextsInOrder) {
    EXPECT_THAT(allApprovalModes, testing::ElementsAre(ApprovalMode::Ask, ApprovalMode::Auto, ApprovalMode::Deny));
    for (ApprovalMode mode : allApprovalModes) EXPECT_EQ(approvalModeFromText(approvalModeText(mode)), mode);
    EXPECT_EQ(approvalModeText(ApprovalMode::Auto), "auto");
    for (std::string_view bad : {"", "Ask", "AUTO", " deny", "never"}) {
        EXPECT_EQ(approvalModeFromText(bad), std::nullopt) << bad;
    }
}

TEST(PolicyStateJSON, WritesAllFiveKeys) {
    EXPECT_EQ(CanonicalJSON::string(PolicyState{}.toJSON()),
              R"({"allow":[],"askForReads":false,"deny":[],"mode":"ask","paused":false})");
    const PolicyState full = withMode(ApprovalMode::Deny, {"git", "ls -la"}, {"  Keychain  ", "é"}, true, true);
    EXPECT_EQ(CanonicalJSON::string(full.toJSON()),
              R"({"allow":["git","ls -la"],"askForReads":true,"deny":["  Keychain  ","é"],"mode":"deny","paused":true})");
    EXPECT_EQ(PolicyState::fromJSON(full.toJSON()), full);
}

TEST(PolicyStateJSON, AbsentOrNullKeysTakeDefaults) {
    struct Case {
        std::string text;
        PolicyState expected;
    };
    const Case cases[] = {
        {"{}", PolicyState{}},
        {R"({"mode":"auto"})", withMode(ApprovalMode::Auto)},
        {R"({"allow":["a"],"paused":true})", withMode(ApprovalMode::Ask, {"a"}, {}, false, true)},
        {R"({"deny":[],"askForReads":true,"future":{"x":1}})", withMode(ApprovalMode::Ask, {}, {}, true)},
        // A hand-edited file may say null for "not set".
        {R"({"mode":null,"allow":null,"deny":null,"askForReads":null,"paused":null})", PolicyState{}},
        {R"({"mode":"auto","allow":null,"deny":["x"]})", withMode(ApprovalMode::Auto, {}, {"x"})},
    };
    for (const Case& c : cases) EXPECT_EQ(PolicyState::fromJSON(json(c.text)), c.expected) << c.text;
}

TEST(PolicyStateJSON, RejectsUnknownModeAndWrongTypes) {
    for (std::string_view text : {
             R"({"mode":"never"})", R"({"mode":"ASK"})", R"({"mode":1})",
             R"({"allow":"git"})", R"({"allow":["git",1]})", R"({"deny":[null]})", R"({"deny":{}})",
             R"({"askForReads":"true"})", R"({"askForReads":1})",
             R"([])", R"("ask")", "null",
         }) {
        EXPECT_EQ(PolicyState::fromJSON(json(text)), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace quillory
