// Base64URL against libsodium's URL-safe unpadded codec on a 700 KB buffer (about the size of a
// sealed screenshot frame), both directions. Prints each direction's throughput ratio at the end.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/support/ratio_report.h"
#include "core/base64url.h"

namespace {

using quillory::Base64URL::Bytes;

constexpr std::size_t kSize = 700 * 1024;
constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

const Bytes& payload() {
    static const Bytes bytes = [] {
        std::mt19937 rng(1);
        Bytes out(kSize);
        for (auto& b : out) b = static_cast<std::uint8_t>(rng());
        return out;
    }();
    return bytes;
}

const std::string& encodedPayload() {
    static const std::string text = quillory::Base64URL::encode(payload());
    return text;
}

void countBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_EncodeQuillory(benchmark::State& state) {
    const Bytes& bytes = payload();
    for (auto _ : state) {
        std::string text = quillory::Base64URL::encode(bytes);
        benchmark::DoNotOptimize(text.data());
    }
    countBytes(state);
}

void BM_EncodeSodium(benchmark::State& state) {
    const Bytes& bytes = payload();
    for (auto _ : state) {
        // Same work as ours: a fresh output buffer per call.
        std::string text(sodium_base64_ENCODED_LEN(kSize, kVariant), '\0');
        sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), kVariant);
        benchmark::DoNotOptimize(text.data());
    }
    countBytes(state);
}

void BM_DecodeQuillory(benchmark::State& state) {
    const std::string& text = encodedPayload();
    for (auto _ : state) {
        auto bytes = quillory::Base64URL::decode(text);
        benchmark::DoNotOptimize(bytes->data());
    }
    countBytes(state);
}

void BM_DecodeSodium(benchmark::State& state) {
    const std::string& text = encodedPayload();
    for (auto _ : state) {
        Bytes bytes(kSize);
        std::size_t length = 0;
        if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                              kVariant) != 0) {
            state.SkipWithError("libsodium rejected the text");
            break;
        }
        benchmark::DoNotOptimize(bytes.data());
    }
    countBytes(state);
}

BENCHMARK(BM_EncodeQuillory);
BENCHMARK(BM_EncodeSodium);
BENCHMARK(BM_DecodeQuillory);
BENCHMARK(BM_DecodeSodium);

void printRatio(const quillory::bench::FigureReporter& rates, const char* direction, const char* ours,
                const char* baseline) {
    const double a = rates.figure(ours);
    const double b = rates.figure(baseline);
    if (a <= 0 || b <= 0) return;
    std::printf("%s: quillory %.0f MB/s, libsodium %.0f MB/s, ratio %.2fx\n", direction, a / 1e6, b / 1e6, a / b);
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    // Bytes per second of each benchmark.
    quillory::bench::FigureReporter reporter(quillory::bench::Figure::bytesPerSecond);
    if (!quillory::bench::runBenchmarks(argc, argv, reporter)) return 1;
    printRatio(reporter, "encode 700 KB", "BM_EncodeQuillory", "BM_EncodeSodium");
    printRatio(reporter, "decode 700 KB", "BM_DecodeQuillory", "BM_DecodeSodium");
    return 0;
}
