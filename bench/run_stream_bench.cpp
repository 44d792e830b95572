// Throughput of the "run" method streaming `cat` of a 256 MiB text file: every byte is read from
// the pipe, cut into stream messages, decoded as UTF-8 and written as their canonical wire text,
// which the relay client takes for sealing. Baseline: the same `cat` into a plain pipe that is only read.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/methods/run_method.h"
#include "app/methods/shell.h"
#include "bench/support/ratio_report.h"

namespace {

namespace fs = std::filesystem;
using namespace quillory;

constexpr std::size_t kFileBytes = 256u * 1024 * 1024;
constexpr std::size_t kReadBytes = 256 * 1024;

const fs::path& scratchDirectory() {
    static const fs::path directory = [] {
        std::string pattern = (fs::temp_directory_path() / "quillory-run-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return fs::path(pattern);
    }();
    return directory;
}

// Lines of pseudo-random words, mostly ASCII with some two- to four-byte characters, as the output
// of a build or a log search might look.
const fs::path& textFile() {
    static const fs::path path = [] {
        const std::vector<std::string> extras = {"\xC3\xA9", "\xC3\xBC", "\xE2\x82\xAC", "\xE2\x86\x92",
                                                 "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
        fs::path file = scratchDirectory() / "output.txt";
        std::string text;
        text.reserve(kFileBytes + 64);
        std::uint64_t state = 0x9E3779B97F4A7C15ULL;
        auto next = [&state] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return state;
        };
        std::size_t lineLength = 0;
        // Whole characters only, then ASCII padding to the exact size.
        while (text.size() < kFileBytes - 8) {
            std::uint64_t r = next();
            if (r % 97 == 0) {
                text += extras[(r >> 8) % extras.size()];
            } else if (r % 7 == 0) {
                text += ' ';
            } else {
                text += static_cast<char>('a' + (r >> 16) % 26);
            }
            if (++lineLength >= 80 + (r >> 24) % 40) {
                text += '\n';
                lineLength = 0;
            }
        }
        text.resize(kFileBytes - 1, 'x');
        text += '\n';
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }();
    return path;
}

// encode: whether the sink takes each message's wire text as the relay client does
// (sharedEncoded) or only counts it. The method now writes each message as its wire text itself,
// so both include the writing; the difference is what taking the text costs.
void runStreamingCat(benchmark::State& state, bool encode) {
    RPCRequest request{"bench", "run", JSONValue(JSONValue::Object{{"cmd", JSONValue("cat " + textFile().string())}})};
    std::size_t encodedBytes = 0;
    std::size_t messages = 0;
    Emit emit = [&](const RPCOutbound& message) {
        if (encode) encodedBytes += message.sharedEncoded()->size();
        ++messages;
    };
    for (auto _ : state) {
        RPCOutbound reply = Methods::runCommand(request, emit);
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    state.counters["messages"] = static_cast<double>(messages) / static_cast<double>(state.iterations());
    benchmark::DoNotOptimize(encodedBytes);
}

void BM_RunStreamingCat(benchmark::State& state) {
    runStreamingCat(state, true);
}

void BM_RunStreamingCatWithoutEncoding(benchmark::State& state) {
    runStreamingCat(state, false);
}

void BM_CatIntoPlainPipeBaseline(benchmark::State& state) {
    Shell::Process::Options options;
    options.executable = "/bin/cat";
    options.arguments = {textFile().string()};
    options.environment = Shell::environment();
    std::vector<char> buffer(kReadBytes);
    for (auto _ : state) {
        auto started = Shell::Process::start(options);
        auto* process = std::get_if<Shell::Process>(&started);
        if (process == nullptr) {
            state.SkipWithError("cannot start cat");
            return;
        }
        std::size_t total = 0;
        pollfd fd{process->outputFd(), POLLIN, 0};
        while (::poll(&fd, 1, -1) >= 0) {
            ssize_t count = ::read(fd.fd, buffer.data(), buffer.size());
            if (count == 0) break;
            if (count > 0) total += static_cast<std::size_t>(count);
        }
        process->waitUntil(Shell::Clock::now() + std::chrono::seconds(10));
        if (total != kFileBytes) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(BM_RunStreamingCat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RunStreamingCatWithoutEncoding)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CatIntoPlainPipeBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
    // Bytes per second of each run.
    bench::FigureReporter reporter(bench::Figure::bytesPerSecond, bench::colourOnTerminal());
    if (!bench::runBenchmarks(argc, argv, reporter)) return 1;
    std::error_code ignored;
    fs::remove_all(scratchDirectory(), ignored);
    const double streamed = reporter.figure("BM_RunStreamingCat/min_time:2.000/real_time");
    const double plain = reporter.figure("BM_CatIntoPlainPipeBaseline/min_time:2.000/real_time");
    const double unencoded = reporter.figure("BM_RunStreamingCatWithoutEncoding/min_time:2.000/real_time");
    if (unencoded > 0 && plain > 0) {
        std::printf("cat of 256 MiB: \"run\" streaming into a counting sink %.0f MB/s, ratio %.2fx\n",
                    unencoded / 1e6, unencoded / plain);
    }
    if (streamed > 0 && plain > 0) {
        std::printf("cat of 256 MiB: \"run\" streaming with wire text %.0f MB/s, plain pipe %.0f MB/s, "
                    "ratio %.2fx\n",
                    streamed / 1e6, plain / 1e6, streamed / plain);
    }
    return 0;
}
