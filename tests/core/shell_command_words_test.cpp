#include "core/shell_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::ShellWords {
namespace {

using Commands = std::vector<Words>;

struct SplitCase {
    std::string_view text;
    Commands expected;
};

void expectSplits(const std::vector<SplitCase>& cases) {
    for (const SplitCase& c : cases) {
        EXPECT_EQ(commands(c.text), c.expected) << c.text;
    }
}

bool hasCommand(const Commands& found, const Words& wanted) {
    return std::find(found.begin(), found.end(), wanted) != found.end();
}

std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// ---- commands ----

TEST(ShellWordsCommands, SplitsListsAndPipelinesAtEveryOperator) {
    expectSplits({
        {"", {}},
        {" \t ", {}},
        {"ls", {{"ls"}}},
        {"echo a; ls -l | wc -l && true || false & sleep 1\nid",
         {{"echo", "a"}, {"ls", "-l"}, {"wc", "-l"}, {"true"}, {"false"}, {"sleep", "1"}, {"id"}}},
        {"a |& b;;c", {{"a"}, {"b"}, {"c"}}},
        {"a&&b||c|d", {{"a"}, {"b"}, {"c"}, {"d"}}},
        {"echo a \\\n  b", {{"echo", "a", "b"}}},
    });
}

TEST(ShellWordsCommands, RemovesQuotesAndEscapesAsTheShellWould) {
    expectSplits({
        {"r\"\"m -rf /", {{"rm", "-rf", "/"}}},
        {"\"rm\" '-rf' /", {{"rm", "-rf", "/"}}},
        {"echo \"a b\" 'c d' e\\ f", {{"echo", "a b", "c d", "e f"}}},
        {"echo \"a\\\"b\\$c\\\\d\\e\"", {{"echo", "a\"b$c\\d\\e"}}},
        {"echo 'a\\b' \"it's\"", {{"echo", "a\\b", "it's"}}},
        {"echo '' \"\"", {{"echo", "", ""}}},
        {"\\sudo id", {{"sudo", "id"}}},
        {"echo a\\\nb", {{"echo", "ab"}}},
        {"echo $'\\x73udo\\n' $'\\101\\u00e9\\cA\\'' $\"x y\"",
         {{"echo", "sudo\n", "A\xC3\xA9\x01'", "x y"}}},
        {"echo $HOME \"${HOME}/x\" $1 $? $ a$",
         {{"echo", "$HOME", "${HOME}/x", "$1", "$?", "$", "a$"}}},
        {"echo a#b", {{"echo", "a#b"}}},
    });
}

TEST(ShellWordsCommands, ReadsCommandsInsideSubstitutionsAndGroups) {
    expectSplits({
        {"echo $(rm -rf /)", {{"rm", "-rf", "/"}, {"echo", "$(rm -rf /)"}}},
        {"echo \"x $(sudo id) y\"", {{"sudo", "id"}, {"echo", "x $(sudo id) y"}}},
        {"echo a`sudo id`b", {{"sudo", "id"}, {"echo", "a`sudo id`b"}}},
        {"echo \"`sudo id`\"", {{"sudo", "id"}, {"echo", "`sudo id`"}}},
        {"echo `echo \\`sudo id\\``",
         {{"sudo", "id"}, {"echo", "`sudo id`"}, {"echo", "`echo \\`sudo id\\``"}}},
        {"x=$(sudo id)", {{"sudo", "id"}}},
        {"echo $(a $(b) c)", {{"b"}, {"a", "$(b)", "c"}, {"echo", "$(a $(b) c)"}}},
        {"(cd /tmp; rm x) && ls", {{"cd", "/tmp"}, {"rm", "x"}, {"ls"}}},
        {"{ sudo id; } > log", {{"sudo", "id"}}},
        {"diff <(sort a) >(tee b)",
         {{"sort", "a"}, {"tee", "b"}, {"diff", "<(sort a)", ">(tee b)"}}},
        {"echo ${x:-$(sudo id)} \"${y:-\"`id`\"}\"",
         {{"sudo", "id"}, {"id"}, {"echo", "${x:-$(sudo id)}", "${y:-\"`id`\"}"}}},
        {"echo $(echo \")\"; sudo id)",
         {{"echo", ")"}, {"sudo", "id"}, {"echo", "$(echo \")\"; sudo id)"}}},
    });
}

TEST(ShellWordsCommands, ReadsAgainTheTextGivenToShellsAndEval) {
    expectSplits({
        {"bash -c 'rm -rf /'", {{"bash", "-c", "rm -rf /"}, {"rm", "-rf", "/"}}},
        {"/bin/sh -ec \"sudo id\" name", {{"/bin/sh", "-ec", "sudo id", "name"}, {"sudo", "id"}}},
        {"bash -o pipefail -c 'a | b'", {{"bash", "-o", "pipefail", "-c", "a | b"}, {"a"}, {"b"}}},
        {"busybox sh -c x", {{"busybox", "sh", "-c", "x"}, {"x"}}},
        {"sudo -u root zsh -c x", {{"sudo", "-u", "root", "zsh", "-c", "x"}, {"x"}}},
        {"su root -c x", {{"su", "root", "-c", "x"}, {"x"}}},
        {"su -cx", {{"su", "-cx"}, {"x"}}},
        {"fish --command='a; b'", {{"fish", "--command=a; b"}, {"a"}, {"b"}}},
        {"eval \"sudo id\" ';' ls", {{"eval", "sudo id", ";", "ls"}, {"sudo", "id"}, {"ls"}}},
        {"bash -c 'bash -c \"sudo id\"'",
         {{"bash", "-c", "bash -c \"sudo id\""}, {"bash", "-c", "sudo id"}, {"sudo", "id"}}},
        // A script's own arguments are not the shell's options.
        {"bash script.sh -c x", {{"bash", "script.sh", "-c", "x"}}},
        {"sh -c", {{"sh", "-c"}}},
    });
}

TEST(ShellWordsCommands, LeavesOutAssignmentsRedirectionsAndReservedWords) {
    expectSplits({
        {"A=1 B+=2 env C=3 sudo id", {{"env", "C=3", "sudo", "id"}}},
        {"\"A=1\" x", {{"A=1", "x"}}},
        {"echo hi > out 2>&1 < in >> log &> all >&2 >| f <> g 2>/dev/null {fd}>h",
         {{"echo", "hi"}}},
        {"cat <<< \"$(sudo id)\" >$(id)", {{"sudo", "id"}, {"id"}, {"cat"}}},
        {"echo 2 > x", {{"echo", "2"}}},
        {"echo '2'>x", {{"echo", "2"}}},
        {"if sudo true; then rm x; elif a; else b; fi",
         {{"sudo", "true"}, {"rm", "x"}, {"a"}, {"b"}}},
        {"while true; do ls; done", {{"true"}, {"ls"}}},
        {"for f in $(sudo ls); do rm $f; done", {{"sudo", "ls"}, {"rm", "$f"}}},
        {"case $x in a) sudo id;; esac", {{"sudo", "id"}}},
        {"! sudo id", {{"sudo", "id"}}},
        {"f() { sudo id; }", {{"f"}, {"sudo", "id"}}},
        {"function f { sudo id; }", {{"sudo", "id"}}},
        {"echo x # ; sudo id", {{"echo", "x"}}},
        {"ls # it's\nsudo id", {{"ls"}, {"sudo", "id"}}},
        {"ls;# x\nid", {{"ls"}, {"id"}}},
    });
}

TEST(ShellWordsCommands, ReadsHeredocBodiesOnlyForTheirSubstitutions) {
    expectSplits({
        {"cat <<EOF > f\ndon't $(sudo id)\nEOF\nls", {{"cat"}, {"sudo", "id"}, {"ls"}}},
        {"cat <<'EOF'\n$(sudo id) don't\nEOF\nls", {{"cat"}, {"ls"}}},
        {"cat <<\\EOF\n`sudo id`\nEOF\nls", {{"cat"}, {"ls"}}},
        {"cat <<-EOF\n\trm -rf /\n\tEOF\nls", {{"cat"}, {"ls"}}},
        {"cat <<A; cat <<B\na\nA\nb\nB\nls", {{"cat"}, {"cat"}, {"ls"}}},
        {"cat <<EOF\nno end", {{"cat"}}},
    });
}

TEST(ShellWordsCommands, ExpandsUnquotedBraceLists) {
    expectSplits({
        {"{sudo,-n,id}", {{"sudo", "-n", "id"}}},
        {"echo a{b,c}d '{x,y}' \\{p,q} {z} {}",
         {{"echo", "abd", "acd", "{x,y}", "{p,q}", "{z}", "{}"}}},
        {"echo {a,b}{c,d}", {{"echo", "ac", "ad", "bc", "bd"}}},
        {"A={a,b} id", {{"id"}}},
        {"echo ${x,,}", {{"echo", "${x,,}"}}},
    });
}

TEST(ShellWordsCommands, TakesTheRestOfAnUnclosedQuoteOrNestingAsItsText) {
    expectSplits({
        {"echo 'abc; sudo id", {{"echo", "abc; sudo id"}}},
        {"echo \"abc $(sudo id", {{"sudo", "id"}, {"echo", "abc $(sudo id"}}},
        {"echo `sudo id", {{"sudo", "id"}, {"echo", "`sudo id"}}},
        {"echo ${x:-", {{"echo", "${x:-"}}},
        {"(((", {}},
        {")) ; id", {{"id"}}},
        {"echo $'\\", {{"echo", "\\"}}},
        {"echo \\", {{"echo", "\\"}}},
        {"echo >", {{"echo"}}},
    });
}

// Far deeper than the reader follows.
constexpr int kDeep = 300;

TEST(ShellWordsCommands, GoesOnPastNestingDeeperThanItReads) {
    const std::vector<std::string> deepTexts = {
        repeated("(", kDeep) + "a" + repeated(")", kDeep),
        repeated("$(", kDeep) + "a" + repeated(")", kDeep),
        repeated("<(", kDeep) + "a" + repeated(")", kDeep),
        repeated("${x:-", kDeep) + repeated("}", kDeep),
        repeated("\"${x:-", kDeep) + repeated("}\"", kDeep),
        repeated("{ ", kDeep) + repeated("; }", kDeep),
    };
    for (const std::string& deep : deepTexts) {
        const Commands found = commands(deep + "; sudo id");
        EXPECT_TRUE(hasCommand(found, {"sudo", "id"})) << deep.substr(0, 20);
    }
    // Unbalanced nesting of any depth ends with the text.
    for (std::string_view piece : {"(", "$(", "`", "${", "\"$(", "bash -c '", "eval "}) {
        EXPECT_NO_THROW(commands(repeated(piece, kDeep) + "sudo id")) << piece;
    }
}

TEST(ShellWordsCommands, ReadsShallowNestingOfEveryKindInFull) {
    const std::vector<std::string> texts = {
        repeated("(", 20) + "sudo id" + repeated(")", 20),
        repeated("$(", 20) + "sudo id" + repeated(")", 20),
        repeated("eval ", 20) + "sudo id",
    };
    for (const std::string& text : texts) {
        EXPECT_TRUE(hasCommand(commands(text), {"sudo", "id"})) << text;
    }
}

TEST(ShellWordsCommands, KeepsBraceExpansionWithinBounds) {
    const Commands found = commands("echo " + repeated("{a,b}", 40));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_LE(found[0].size(), 1u + 64u);
    EXPECT_EQ(found[0][1].substr(0, 6), "aaaaaa");

    // Text read again through eval must not multiply again at every level.
    size_t bytes = 0;
    for (const Words& words : commands(repeated("eval ", 3) + repeated("{a,b}", 40))) {
        for (const std::string& word : words) bytes += word.size();
    }
    EXPECT_LT(bytes, size_t{1} << 20);
}

TEST(ShellWordsCommands, ReadsEveryByteWithoutFailing) {
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    EXPECT_NO_THROW(commands(all));
    EXPECT_NO_THROW(commands(all + all.substr(1) + "'\"`$({<"));
}

// ---- denyRuleMatches ----

constexpr std::string_view kHome = "/home/u";

struct RuleCase {
    std::string_view rule;
    std::vector<std::string_view> matching;
    std::vector<std::string_view> notMatching;
};

bool matches(std::string_view rule, std::string_view command, std::string_view home = kHome) {
    return denyRuleMatches(rule, commands(command), home);
}

void expectRules(const std::vector<RuleCase>& cases) {
    for (const RuleCase& c : cases) {
        for (std::string_view command : c.matching) {
            EXPECT_TRUE(matches(c.rule, command)) << c.rule << " should match: " << command;
            // The policy sets a rule aside by its program's name before reading it: never one
            // that matches.
            if (const std::optional<std::string> program = plainProgram(c.rule)) {
                const std::vector<std::string> names = programs(commands(command));
                EXPECT_NE(std::find(names.begin(), names.end(), *program), names.end())
                    << c.rule << " is set aside for: " << command;
            }
        }
        for (std::string_view command : c.notMatching) {
            EXPECT_FALSE(matches(c.rule, command)) << c.rule << " should not match: " << command;
        }
    }
}

TEST(ShellWordsDenyRule, MatchesFlagsInAnyFormAndOperandsInTheirNormalForm) {
    expectRules({
        {"rm -rf /",
         {"rm -rf /", "rm -r -f /", "rm -fr //", "rm --recursive --force /*", "/bin/rm -rf /",
          "RM -RF /", "rm -Rf /.", "rm -rf -- /", "rm -rf /tmp/x /", "rm -v -rf / -i",
          "rm $'-rf' /", "{rm,-rf,/}", "r\"\"m -rf /", "\"rm\" '-rf' /"},
         {"rm -rf /tmp/x", "rm -r /", "rm -rf", "rm -rf ./", "rm -rf .", "rm -f -- -r /",
          "rm -rf /*x", "rmdir -rf /", "xrm -rf /"}},
        {"rm -rf ~",
         {"rm -rf ~", "rm -rf ~/", "rm -rf $HOME", "rm -rf \"$HOME\"", "rm -rf ${HOME}/",
          "rm -rf /home/u", "rm -rf /home//u/", "rm -rf /HOME/U"},
         {"rm -rf ~/build", "rm -rf /home/user", "rm -rf /home", "rm -rf '~x'"}},
        {"dd of=/dev/*",
         {"dd if=/dev/zero of=/dev/sda bs=1M", "dd of=/dev//nvme0n1", "dd of=/dev/sda/"},
         {"dd if=/dev/sda of=disk.img", "dd of=/dev", "dd of=/tmp/dev/sda"}},
        {"git push --force",
         {"git push --force", "git push -f origin", "git --no-pager push --force origin main",
          "git push --force=yes"},
         {"git push", "git push --force-with-lease", "git pull --force"}},
        {"chmod --reference x", {"chmod --reference=y x", "chmod --reference y x"}, {"chmod x"}},
        {"/usr/bin/sudo", {"sudo id"}, {"id"}},
        {"rm -rf /tmp/*",
         {"rm -rf /tmp/*", "rm -rf /tmp/a/b"},
         {"rm -rf /tmp", "rm -rf /var/tmp/x"}},
        {"\xC3\x89"
         "CHO x",
         {"\xC3\xA9"
          "cho X"},
         {"echo x"}},
        {"osascript -e 'tell application \"System Events\" to keystroke",
         {"osascript -e 'tell application \"System Events\" to keystroke'"},
         {"osascript -e 'display dialog \"hi\"'"}},
    });
}

TEST(ShellWordsDenyRule, MatchesTheProgramByFileNameWithWildcards) {
    expectRules({
        {"mkfs*",
         {"mkfs /dev/sda1", "mkfs.ext4 /dev/sda1", "/sbin/mkfs.xfs x"},
         {"xmkfs", "echo mkfs", "mkf"}},
        {"mkfs.ext?", {"mkfs.ext4 x"}, {"mkfs.ext x", "mkfs.ext44 x"}},
        {"sudo",
         {"sudo ls", "echo hi; SUDO whoami", "/usr/bin/sudo -s", "s\"\"udo -n true", "x=$(sudo id)",
          "env FOO=1 sudo id", "./sudo id", "\\sudo id"},
         {"visudo", "echo sudo", "my_sudo", "sudoedit f", "echo 'sudo id'"}},
    });
}

TEST(ShellWordsDenyRule, MatchesWhereverTheCommandRunsInTheText) {
    expectRules({
        {"sudo",
         {"echo x; sudo id", "true && sudo id &", "a | sudo tee f", "echo $(sudo id)",
          "echo \"`sudo id`\"", "(sudo id)", "{ sudo id; }", "if sudo true; then :; fi",
          "bash -c 'sudo id'", "/bin/bash -lc \"sudo id\"", "busybox sh -c 'sudo id'",
          "eval sudo id", "su root -c 'sudo id'", "cat <<EOF\n$(sudo id)\nEOF",
          "ls # it's\nsudo id", "diff <(sudo cat a) b"},
         {"cat <<'EOF'\nsudo id\nEOF", "echo x # sudo id", "bash script.sh sudo"}},
    });
}

TEST(ShellWordsDenyRule, LooksThroughWrapperPrograms) {
    expectRules({
        {"rm -rf /",
         {"sudo rm -rf /",
          "sudo -u root -E rm -rf /",
          "sudo --user root rm -rf /",
          "doas -u root rm -rf /",
          "env -i -u PATH A=1 rm -rf /",
          "env - rm -rf /",
          "command rm -rf /",
          "exec -a x rm -rf /",
          "builtin rm -rf /",
          "nohup rm -rf /",
          "nice -n 5 rm -rf /",
          "nice -5 rm -rf /",
          "time -p rm -rf /",
          "timeout -s KILL 10 rm -rf /",
          "timeout --foreground 10s rm -rf /",
          "stdbuf -oL rm -rf /",
          "setsid -w rm -rf /",
          "ionice -c 3 rm -rf /",
          "xargs -0 -n 1 rm -rf /",
          "busybox rm -rf /",
          "sudo nohup env A=1 rm -rf /"},
         {"command -v rm -rf /", "timeout rm -rf /", "sudo -u rm -rf /tmp /x"}},
        {"sudo", {"nohup sudo id", "time -p sudo id", "exec sudo id", "xargs -I {} sudo {}"}, {}},
    });
}

TEST(ShellWordsDenyRule, UsesTheHomeFolderItIsGiven) {
    EXPECT_TRUE(matches("rm -rf ~", "rm -rf /root/", "/root"));
    EXPECT_FALSE(matches("rm -rf ~", "rm -rf /home/u", "/root"));
    EXPECT_TRUE(matches("rm -rf /home/u", "rm -rf ~", "/home/u/"));
    EXPECT_TRUE(matches("rm -rf ~/x", "rm -rf $HOME/x", ""));
    EXPECT_FALSE(matches("rm -rf ~/x", "rm -rf /home/u/x", ""));
}

TEST(ShellWordsDenyRule, EmptyRulesAndEmptyCommandsMatchNothing) {
    for (std::string_view rule : {"", "   ", "A=1", "# rm"}) {
        EXPECT_FALSE(matches(rule, "rm -rf /")) << rule;
    }
    EXPECT_FALSE(denyRuleMatches("sudo", {}, kHome));
    EXPECT_FALSE(denyRuleMatches("sudo", {{}}, kHome));
}

TEST(ShellWordsDenyRule, EveryCommandMatchesARuleWrittenAsItself) {
    for (std::string_view text : {"rm -rf /tmp/*", "dd of=/dev/sda/*", "x --a=b -- -c ~/d",
                                  "caf\xC3\xA9 ?*", "git -C ~ log --format=%h", "'' ''", "=d", "=sudo -n id"}) {
        EXPECT_TRUE(matches(text, text)) << text;
    }
}

// ---- allowRuleCovers ----

struct CoverCase {
    std::string_view rule;
    std::string_view command;
    bool covers;
};

TEST(ShellWordsAllowRule, CoversOnlyTheRuleAndPlainArgumentsAfterIt) {
    const std::vector<CoverCase> cases = {
        {"git --version", "git --version", true},
        {"git --version", "  git --version  ", true},
        {"  git --version\t", "git --version", true},
        {"git --version", "git --version --short", true},
        {"git --version", "git --version\t--short 'a b' ~/x *.c", true},
        {"git --version", "git --versionX", false},
        {"git --version", "git --version; echo X > marker", false},
        {"git --version", "git --version && id", false},
        {"git --version", "git --version & id", false},
        {"git --version", "git --version | sh", false},
        {"git --version", "git --version $(id)", false},
        {"git --version", "git --version $HOME", false},
        {"git --version", "git --version\nid", false},
        {"git --version", "git --version\rid", false},
        {"git --version", "git --version > /tmp/x", false},
        {"git --version", "git --version < /etc/shadow", false},
        {"git --version", "git --version `id`", false},
        {"git --version", "git --version (id)", false},
        {"git --version", "git --version \\\nid", false},
        {"git --version", "git --version '; id'", false},
        {"git --version", "GIT --version", false},
        {"git --version", "git", false},
        {"git", "git status", true},
        {"git", "github-cli login", false},
        {"git", "git", true},
        {"", "git status", false},
        {"  ", "git status", false},
        {"", "", false},
    };
    for (const CoverCase& c : cases) {
        EXPECT_EQ(allowRuleCovers(c.rule, c.command), c.covers)
            << "rule [" << c.rule << "] command [" << c.command << "]";
    }
}

}  // namespace
}  // namespace quillory::ShellWords
