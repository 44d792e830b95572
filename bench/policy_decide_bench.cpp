// One policy decision in the slowest ordinary case: mode ask, the built-in rules plus 50 user
// rules, a 200-character command that matches none of them, so every rule is tried and the
// allow list is consulted. The baseline searches the same lower-cased command for each
// lower-cased rule with std::string::find, the least any matcher has to do. Prints the ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/ratio_report.h"
#include "core/policy_engine.h"
#include "core/unicode.h"

namespace {

using quillory::Instant;
using quillory::PolicyEngine;
using quillory::PolicyState;

constexpr std::size_t kCommandLength = 200;

std::vector<std::string> userRules() {
    static const char* const words[] = {
        "curl",      "wget",      "launchctl", "chmod 777", "chown",    "dd if=",    "mkfs",      "shutdown",
        "reboot",    "halt",      "killall",   "pkill",     "crontab",  "scp",       "rsync -a",  "ssh-keygen",
        "security",  "keychain",  "defaults write", "csrutil", "nvram", "spctl",     "kextload",  "pmset",
        "networksetup", "scutil", "dscl",      "passwd",    "su -",     "ditto",     "hdiutil",   "tmutil",
        "softwareupdate", "installer", "pkgutil", "brew uninstall", "npm publish", "git push --force",
        "docker rm", "kubectl delete", "terraform destroy", "aws s3 rm", "gcloud", "az ", "truncate", "shred",
        "mv ~", "rm -r ~", "> /dev/", "eval",
    };
    return {std::begin(words), std::end(words)};
}

// Mentions "sudoers"-like near misses so the whole-word scan has occurrences to reject.
std::string command() {
    std::string text = "cd ~/src/project && make -j8 test_all FILTER=visudo_sudoers_check VERBOSE=1 "
                       "OUTPUT=build/reports/latest.xml && cat build/reports/latest.xml | grep -c passed ";
    while (text.size() < kCommandLength) text += "x";
    text.resize(kCommandLength);
    return text;
}

PolicyState benchState() {
    PolicyState state;
    state.mode = quillory::ApprovalMode::Ask;
    state.deny = userRules();
    state.allow = {"git status", "ls", "npm test"};
    return state;
}

const Instant kNow = Instant{} + std::chrono::hours(1);

void BM_Decide(benchmark::State& state) {
    PolicyEngine engine(benchState());
    const std::string subject = command();
    if (!engine.decide("agent", "run", subject, kNow).isAsk()) {
        state.SkipWithError("the command must fall through every rule to ask");
        return;
    }
    for (auto _ : state) {
        auto decision = engine.decide("agent", "run", subject, kNow);
        benchmark::DoNotOptimize(decision);
    }
}

void BM_FindBaseline(benchmark::State& state) {
    std::vector<std::string> needles(PolicyEngine::defaultDeny.begin(), PolicyEngine::defaultDeny.end());
    for (const std::string& rule : userRules()) needles.push_back(rule);
    for (std::string& needle : needles) needle = quillory::Unicode::lowercased(needle);
    const std::string haystack = quillory::Unicode::lowercased(command());
    for (auto _ : state) {
        std::size_t found = 0;
        for (const std::string& needle : needles) found += haystack.find(needle) != std::string::npos;
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK(BM_Decide)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // CPU microseconds per iteration of each benchmark (CPU time, because the build machines are
    // shared and wall time swings with their load).
    quillory::bench::FigureReporter reporter(quillory::bench::Figure::cpuTime);
    if (!quillory::bench::runBenchmarks(argc, argv, reporter)) return 1;
    const double decide = reporter.figure("BM_Decide");
    const double baseline = reporter.figure("BM_FindBaseline");
    if (decide > 0 && baseline > 0) {
        std::printf("decide, 54 rules, %zu-char command: %.2f us CPU; find baseline %.2f us CPU; ratio %.2fx\n",
                    kCommandLength, decide, baseline, decide / baseline);
    }
    return 0;
}
