// Audit log throughput: lines per second sustained by four writing threads, each line opened,
// appended and closed on the log's queue, measured up to the final flush. Baseline: the same
// lines appended by four threads to one already-open file, one write(2) per line.
// Prints both rates and their ratio at the end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/support/ratio_report.h"
#include "core/audit_log.h"

namespace {

using namespace quillory;
namespace fs = std::filesystem;

constexpr int kThreads = 4;
constexpr int kLinesPerThread = 2000;
constexpr std::int64_t kLinesPerIteration = std::int64_t{kThreads} * kLinesPerThread;

fs::path scratchDirectory() {
    static const fs::path directory = [] {
        std::string pattern = (fs::temp_directory_path() / "audit_log_bench.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return fs::path(pattern);
    }();
    return directory;
}

AuditLog::Entry sampleEntry(int thread) {
    AuditLog::Entry entry;
    entry.timestamp = std::chrono::system_clock::now();
    entry.agentId = "agent-" + std::to_string(thread);
    entry.agentName = "build server";
    entry.method = "run";
    entry.summary = "git -C ~/src/project status --short && make -j8 test";
    entry.decision = "allow";
    entry.code = "EIO";
    entry.milliseconds = 1234;
    return entry;
}

template <typename WriteLine>
void runWriters(WriteLine writeLine) {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&writeLine, t] {
            for (int i = 0; i < kLinesPerThread; ++i) writeLine(t);
        });
    }
    for (auto& writer : writers) writer.join();
}

void BM_AuditLogWrite(benchmark::State& state) {
    AuditLog log(scratchDirectory() / "audit" / "audit.log");
    std::vector<AuditLog::Entry> entries;
    for (int t = 0; t < kThreads; ++t) entries.push_back(sampleEntry(t));
    for (auto _ : state) {
        runWriters([&](int t) { log.write(entries[t]); });
        log.flush();
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerIteration);
}

void BM_PlainAppendBaseline(benchmark::State& state) {
    const fs::path path = scratchDirectory() / "plain.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot open the baseline file");
        return;
    }
    std::vector<std::string> lines;
    for (int t = 0; t < kThreads; ++t) lines.push_back(sampleEntry(t).line());
    for (auto _ : state) {
        runWriters([&](int t) {
            const std::string& line = lines[t];
            benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
        });
        state.PauseTiming();
        if (::ftruncate(fd, 0) != 0) state.SkipWithError("cannot truncate the baseline file");
        state.ResumeTiming();
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations() * kLinesPerIteration);
}

BENCHMARK(BM_AuditLogWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainAppendBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Lines per second of each run.
    bench::FigureReporter reporter(bench::Figure::itemsPerSecond, bench::colourOnTerminal());
    if (!bench::runBenchmarks(argc, argv, reporter)) return 1;
    std::error_code ignored;
    fs::remove_all(scratchDirectory(), ignored);

    const double audit = reporter.figure("BM_AuditLogWrite/real_time");
    const double plain = reporter.figure("BM_PlainAppendBaseline/real_time");
    if (audit > 0 && plain > 0) {
        std::printf("4 writer threads: audit log %.0f lines/s (open-write-close per line), "
                    "plain appends to an open file %.0f lines/s, ratio %.2fx\n",
                    audit, plain, audit / plain);
    }
    return 0;
}
