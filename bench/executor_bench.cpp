// The cost of the request path around a trivial method: Executor::handle of "policy.get" up to
// its terminal reply (policy decision, a thread per request, the method, the reply encoded, the
// audit line queued), from 8 threads at once. Baseline, in the same run: what the method itself
// costs — the policy snapshot and the encoded reply — on the same 8 threads.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/requests/approval_panel_controller.h"
#include "app/requests/executor.h"
#include "core/audit_log.h"
#include "core/policy_engine.h"
#include "core/rpc.h"

namespace {

using namespace quillory;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr benchmark::IterationCount kPerThread = 4000;

// "policy.get" never asks; a question reaching this broker would be a fault of the benchmark.
class NoBroker : public ApprovalBroker {
public:
    void ask(ApprovalRequest, Completion completion) override { completion(ApprovalOutcome::deny); }
};

PolicyState benchPolicy() {
    PolicyState state;
    state.allow = {"git status", "ls", "npm test"};
    state.deny = {"curl", "wget"};
    return state;
}

struct Setup {
    Setup() : folder(makeFolder()), policy(benchPolicy()), audit(folder / "audit.log") {
        executor = Executor::create(policy, audit, &broker);
    }
    ~Setup() {
        executor->waitUntilIdle();
        audit.flush();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    static fs::path makeFolder() {
        std::string pattern = (fs::temp_directory_path() / "quillory-executor-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return pattern;
    }

    fs::path folder;
    PolicyEngine policy;
    AuditLog audit;
    NoBroker broker;
    std::shared_ptr<Executor> executor;
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// Per-request times and the wall time of one 8-thread run.
struct Samples {
    std::mutex lock;
    std::vector<double> micros;
    SteadyClock::time_point first = SteadyClock::time_point::max();
    SteadyClock::time_point last = SteadyClock::time_point::min();

    void add(const std::vector<double>& mine, SteadyClock::time_point begin, SteadyClock::time_point end) {
        std::lock_guard guard(lock);
        micros.insert(micros.end(), mine.begin(), mine.end());
        first = std::min(first, begin);
        last = std::max(last, end);
    }
    double median() {
        std::sort(micros.begin(), micros.end());
        return micros.empty() ? 0 : micros[micros.size() / 2];
    }
    double perSecond() const {
        return static_cast<double>(micros.size()) / std::chrono::duration<double>(last - first).count();
    }
};

Samples executorSamples;
Samples baselineSamples;

template <typename Body>
void timed(benchmark::State& state, Samples& samples, Body body) {
    std::vector<double> mine;
    mine.reserve(static_cast<std::size_t>(kPerThread));
    const auto begin = SteadyClock::now();
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        body();
        mine.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
    }
    samples.add(mine, begin, SteadyClock::now());
    state.SetItemsProcessed(state.iterations());
}

void BM_ExecutorHandlePolicyGet(benchmark::State& state) {
    Executor& executor = *setup().executor;
    const RPCRequest request{"req-1", "policy.get", JSONValue(JSONValue::Object{})};
    const Executor::AgentContext agent{"agent-bench", "Bench agent", std::string("127.0.0.1")};
    timed(state, executorSamples, [&] {
        std::promise<void> replied;
        std::future<void> done = replied.get_future();
        executor.handle(request, agent, [&replied](const RPCOutbound& reply) {
            if (!reply.isTerminal()) return;
            // The relay encodes every reply before sealing it; so does the baseline.
            benchmark::DoNotOptimize(reply.encoded());
            replied.set_value();
        });
        done.wait();
    });
}

void BM_BaselineSnapshotAndEncode(benchmark::State& state) {
    PolicyEngine& policy = setup().policy;
    timed(state, baselineSamples, [&] {
        const RPCOutbound reply = RPCOutbound::response("req-1", policy.publicSnapshot());
        benchmark::DoNotOptimize(reply.encoded());
    });
}

BENCHMARK(BM_ExecutorHandlePolicyGet)->Threads(kThreads)->Iterations(kPerThread)->UseRealTime();
BENCHMARK(BM_BaselineSnapshotAndEncode)->Threads(kThreads)->Iterations(kPerThread)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double executorMedian = executorSamples.median();
    const double baselineMedian = baselineSamples.median();
    std::printf("\n%d threads x %lld requests each\n", kThreads, static_cast<long long>(kPerThread));
    std::printf("Executor::handle(policy.get) -> reply : median %8.2f us, %10.0f requests/s\n", executorMedian,
                executorSamples.perSecond());
    std::printf("baseline snapshot + encode          : median %8.2f us, %10.0f requests/s\n", baselineMedian,
                baselineSamples.perSecond());
    if (baselineMedian > 0 && executorSamples.perSecond() > 0) {
        std::printf("ratio executor / baseline           : median x%.1f, throughput x%.3f\n",
                    executorMedian / baselineMedian, executorSamples.perSecond() / baselineSamples.perSecond());
    }
    return 0;
}
