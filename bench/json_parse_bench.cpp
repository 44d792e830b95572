// JSONValue::parse (one simdjson On-Demand walk building the JSONValue) against a bare simdjson DOM parse
// of the same bytes with a reused parser and an already padded buffer.
//
// Large request (about 1 MB): an "fs.put" whose parameters carry 768 KiB of file content as
// Base64URL (1 MiB of text), a path, a few flags and a small nested "meta" object with arrays of
// strings and numbers. Small request: a typical "run" call. The closing lines print our time over
// the bare parse time.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <random>
#include <string>

#include "bench/support/ratio_report.h"
#include "core/json_value.h"

namespace {

constexpr std::size_t kBase64Size = 1024 * 1024;

std::string base64urlText(std::size_t size) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::mt19937 rng(7);
    std::string out(size, 'A');
    for (auto& c : out) c = alphabet[rng() % 64];
    return out;
}

const std::string& largeRequest() {
    static const std::string text = [] {
        std::string meta = R"({"tags":["upload","assets","png","generated"],"sizes":[)";
        for (int i = 0; i < 64; ++i) {
            if (i > 0) meta += ',';
            meta += std::to_string(i * 1024 + 17);
            meta += ".5";
        }
        meta += R"(],"owner":{"name":"agent-7","uid":501,"groups":["staff","admin"]}})";
        std::string out =
            R"({"id":"42","m":"fs.put","p":{"path":"/home/user/project/assets/r\u00e9sum\u00e9.png","data":")";
        out += base64urlText(kBase64Size);
        out += R"(","mode":420,"mkdirs":true,"overwrite":false,"meta":)";
        out += meta;
        out += "}}";
        return out;
    }();
    return text;
}

const std::string& smallRequest() {
    static const std::string text =
        R"({"id":"17","m":"run","p":{"cmd":"ls -la ~/Projects | head -n 20","cwd":"/home/user",)"
        R"("timeout":30,"env":{"LANG":"en_US.UTF-8"},"shell":"/bin/zsh"}})";
    return text;
}

void parseOurs(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto value = quillory::JSONValue::parse(text);
        if (!value) state.SkipWithError("rejected");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The way a request arrives: in the opened frame's own buffer, which has room for the padding.
void parseOursInPlace(benchmark::State& state, const std::string& text) {
    std::string buffer = text + std::string(quillory::JSONValue::kParsePadding, ' ');
    const std::string_view input(buffer.data(), text.size());
    for (auto _ : state) {
        auto value = quillory::JSONValue::parsePadded(input);
        if (!value) state.SkipWithError("rejected");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parseBare(benchmark::State& state, const std::string& text) {
    simdjson::dom::parser parser;
    simdjson::padded_string padded(text);
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(padded).get(root)) state.SkipWithError("rejected");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_LargeRequestJSONValue(benchmark::State& state) { parseOurs(state, largeRequest()); }
void BM_LargeRequestSimdjson(benchmark::State& state) { parseBare(state, largeRequest()); }
void BM_LargeRequestInPlace(benchmark::State& state) { parseOursInPlace(state, largeRequest()); }
void BM_SmallRequestInPlace(benchmark::State& state) { parseOursInPlace(state, smallRequest()); }
void BM_SmallRequestJSONValue(benchmark::State& state) { parseOurs(state, smallRequest()); }
void BM_SmallRequestSimdjson(benchmark::State& state) { parseBare(state, smallRequest()); }

BENCHMARK(BM_LargeRequestJSONValue);
BENCHMARK(BM_LargeRequestSimdjson);
BENCHMARK(BM_LargeRequestInPlace);
BENCHMARK(BM_SmallRequestInPlace);
BENCHMARK(BM_SmallRequestJSONValue);
BENCHMARK(BM_SmallRequestSimdjson);

}  // namespace

int main(int argc, char** argv) {
    quillory::bench::FigureReporter reporter(quillory::bench::Figure::cpuTime);
    if (!quillory::bench::runBenchmarks(argc, argv, reporter)) return 1;
    std::printf("large request: %zu bytes\n", largeRequest().size());
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_LargeRequestJSONValue", "BM_LargeRequestSimdjson"},
        {"BM_LargeRequestInPlace", "BM_LargeRequestSimdjson"},
        {"BM_SmallRequestJSONValue", "BM_SmallRequestSimdjson"},
        {"BM_SmallRequestInPlace", "BM_SmallRequestSimdjson"},
    };
    for (const auto& [ours, baseline] : pairs) {
        const double a = reporter.figure(ours);
        const double b = reporter.figure(baseline);
        if (a <= 0 || b <= 0) continue;
        std::printf("%s time / %s time = %.2fx\n", ours, baseline, a / b);
    }
    return 0;
}
