#pragma once
// What the benchmark programs share for their closing lines: a console reporter that also keeps
// one figure of each run, so that main can print each measurement beside the baseline measured
// in the same run, and their ratio.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace quillory::bench {

// The figure a FigureReporter keeps of a run, and under which name.
enum class Figure {
    itemsPerSecond,  // the items_per_second counter, by benchmark name
    bytesPerSecond,  // the bytes_per_second counter, by benchmark name
    cpuTime,         // CPU time per iteration of each plain run, by benchmark name
    medianCPUTime,   // CPU time per iteration of the median aggregate, by function name
    realTime,        // wall time per iteration of each plain run, by function name
};

class FigureReporter : public benchmark::ConsoleReporter {
public:
    explicit FigureReporter(Figure figure, OutputOptions options = OO_Defaults)
        : ConsoleReporter(options), figure_(figure) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) keep(run);
        ConsoleReporter::ReportRuns(runs);
    }

    // The figure kept under name; 0 when there is none.
    double figure(const std::string& name) const {
        const auto found = figures_.find(name);
        return found == figures_.end() ? 0 : found->second;
    }

private:
    void keep(const Run& run) {
        switch (figure_) {
            case Figure::itemsPerSecond: return keepCounter(run, "items_per_second");
            case Figure::bytesPerSecond: return keepCounter(run, "bytes_per_second");
            case Figure::cpuTime:
                if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                    figures_[run.benchmark_name()] = run.GetAdjustedCPUTime();
                }
                return;
            case Figure::realTime:
                if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                    figures_[run.run_name.function_name] = run.GetAdjustedRealTime();
                }
                return;
            case Figure::medianCPUTime:
                if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred) {
                    figures_[run.run_name.function_name] = run.GetAdjustedCPUTime();
                }
                return;
        }
    }
    void keepCounter(const Run& run, const char* counter) {
        const auto found = run.counters.find(counter);
        if (found != run.counters.end()) figures_[run.benchmark_name()] = found->second;
    }

    const Figure figure_;
    std::map<std::string, double> figures_;
};

// Colour for a terminal, plain text when the output goes to a file or a pipe.
inline benchmark::ConsoleReporter::OutputOptions colourOnTerminal() {
    return ::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults : benchmark::ConsoleReporter::OO_Tabular;
}

// Runs the benchmarks the command line selects, reporting through reporter. False when the
// command line holds arguments the library does not know (they have been reported).
inline bool runBenchmarks(int& argc, char** argv, benchmark::BenchmarkReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

}  // namespace quillory::bench
