// What a caller pays for one diagnostic log line: Log::write with a 200-character message
// (timestamp, the four redaction rules, handing the line to the log's queue), measured on the
// caller's thread while the queue appends to a real file in a temporary folder. Two messages:
// an ordinary one, which the redactor's quick checks clear without a regular-expression pass,
// and one holding a token and a long blob, which runs the passes that can match. The baseline
// runs the same message through one bare ICU pattern (the long-token rule) with its UTF-8
// conversions, the least a single regular-expression pass costs. Times are the benchmark
// thread's own CPU time (the queue's thread is not counted; wall time swings with the load of
// the shared build machines). Prints the medians of the repetitions and their ratios.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "app/storage/log.h"
#include "bench/support/ratio_report.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMessageLength = 200;
constexpr int kRepetitions = 15;

std::string padded(std::string text) {
    while (text.size() < kMessageLength) text += " x";
    text.resize(kMessageLength);
    return text;
}

// An ordinary line with separators and a path but nothing to redact.
std::string ordinaryMessage() {
    return padded("relay: agent 3f2a9c41 (laptop) run finished with status 0 after 1532 ms; "
                  "cwd /home/user/src/project/build, output 48213 bytes, next frame seq=118");
}

// A line that the password-like and long-token rules both rewrite.
std::string secretMessage() {
    return padded("relay: auth failed, token=hunter2hunter2 signature "
                  "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj rejected by relay.example");
}

fs::path temporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "quillory-log-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

void writeLines(benchmark::State& state, const std::string& text) {
    const fs::path folder = temporaryFolder();
    if (folder.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    {
        quillory::Log log(folder / "app.log");
        for (auto _ : state) log.write(text);
        log.close();  // not timed: the loop is over
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

void BM_LogWrite(benchmark::State& state) { writeLines(state, ordinaryMessage()); }
void BM_LogWriteWithSecret(benchmark::State& state) { writeLines(state, secretMessage()); }

void BM_BareRegexBaseline(benchmark::State& state) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("[A-Za-z0-9+/_-]{60,}={0,2}"), 0, where, status));
    if (U_FAILURE(status)) {
        state.SkipWithError("pattern did not compile");
        return;
    }
    const icu::UnicodeString replacement = icu::UnicodeString::fromUTF8("<redacted-blob>");
    const std::string text = ordinaryMessage();
    for (auto _ : state) {
        icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
        icu::UnicodeString output = matcher->replaceAll(replacement, status);
        std::string result;
        output.toUTF8String(result);
        benchmark::DoNotOptimize(result);
    }
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_LogWrite)->Apply(configure);
BENCHMARK(BM_LogWriteWithSecret)->Apply(configure);
BENCHMARK(BM_BareRegexBaseline)->Apply(configure);

}  // namespace

int main(int argc, char** argv) {
    // Median CPU microseconds per call of each benchmark.
    quillory::bench::FigureReporter reporter(quillory::bench::Figure::medianCPUTime);
    if (!quillory::bench::runBenchmarks(argc, argv, reporter)) return 1;
    const double baseline = reporter.figure("BM_BareRegexBaseline");
    std::printf("one bare ICU pattern pass over a %zu-char message: median %.2f us CPU\n", kMessageLength, baseline);
    for (const auto& [name, label] : {std::pair{"BM_LogWrite", "ordinary"}, std::pair{"BM_LogWriteWithSecret", "with secrets"}}) {
        const double write = reporter.figure(name);
        if (write > 0 && baseline > 0) {
            std::printf("Log::write, %zu-char message %s: median %.2f us CPU on the caller (goal < 5 us); ratio %.2fx\n",
                        kMessageLength, label, write, write / baseline);
        }
    }
    return 0;
}
