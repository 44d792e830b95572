// "screen.shot" on a 1920×1080 photo-like screen, from the request to its last stream message,
// against scrot writing the same screen; and the capture helper alone against `xwd -root`.
// Starts its own Xvfb. Every time is wall-clock: most of the work happens in child processes.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/methods/screen_methods.h"
#include "bench/support/ratio_report.h"
#include "tests/support/xvfb_server.h"

namespace {

using namespace quillory;
namespace fs = std::filesystem;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

testing::XvfbServer* server = nullptr;
fs::path scratch;

// Smooth gradients under per-pixel noise: compresses about like a photograph.
std::vector<std::uint32_t> photoLike() {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(kWidth) * kHeight);
    std::uint32_t seed = 1;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            seed = seed * 1103515245u + 12345u;
            std::uint32_t n = (seed >> 16) % 24;
            std::uint32_t r = (x / 8 + n) & 255, g = (y / 5 + n) & 255, b = ((x + y) / 12 + n) & 255;
            pixels[static_cast<std::size_t>(y) * kWidth + x] = r << 16 | g << 8 | b;
        }
    }
    return pixels;
}

void shot(benchmark::State& state, const JSONValue::Object& params) {
    Methods::ScreenContext context;
    context.temporaryRoot = scratch;
    RPCRequest request{"b", "screen.shot", JSONValue(params)};
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::size_t messages = 0;
        RPCOutbound reply = Methods::screenShot(request, [&](const RPCOutbound&) { ++messages; }, context);
        if (reply.kind() != RPCOutbound::Kind::response || messages == 0) {
            state.SkipWithError("screen.shot failed");
            return;
        }
        bytes = static_cast<std::size_t>(
            *std::get<RPCOutbound::Response>(reply.value()).body["bytes"]->intValue());
    }
    state.counters["image_bytes"] = static_cast<double>(bytes);
}

void program(benchmark::State& state, const std::vector<std::string>& argv) {
    for (auto _ : state) {
        if (testing::runProgram(argv) != 0) {
            state.SkipWithError((argv.front() + " failed").c_str());
            return;
        }
    }
    std::error_code ignored;
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(argv.back(), ignored));
}

void BM_ScreenShotPNG(benchmark::State& state) { shot(state, {}); }
void BM_Scrot(benchmark::State& state) {
    program(state, {"/usr/bin/scrot", "-o", (scratch / "scrot.png").string()});
}
void BM_ScreenShotJPEG80Half(benchmark::State& state) {
    shot(state, {{"format", JSONValue("jpg")}, {"quality", JSONValue::integer(80)}, {"scale", JSONValue(0.5)}});
}
void BM_HelperPNG(benchmark::State& state) {
    program(state, {Methods::screenCaptureToolPath(), "-x", "-t", "png", "-D", "1", (scratch / "helper.png").string()});
}
void BM_XwdRoot(benchmark::State& state) {
    program(state, {"/usr/bin/xwd", "-root", "-silent", "-out", (scratch / "root.xwd").string()});
}

BENCHMARK(BM_ScreenShotPNG)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Scrot)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ScreenShotJPEG80Half)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_HelperPNG)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_XwdRoot)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void ratio(const bench::FigureReporter& r, const char* what, const std::string& ours, const std::string& base) {
    const double a = r.figure(ours), b = r.figure(base);
    if (a <= 0 || b <= 0) return;
    std::printf("%s: %.1f ms vs %.1f ms, ratio %.2f\n", what, a, b, a / b);
}

}  // namespace

int main(int argc, char** argv) {
    server = new testing::XvfbServer(kWidth, kHeight);
    if (!server->started()) {
        std::fprintf(stderr, "Xvfb is not installed or did not start; nothing to measure\n");
        return 1;
    }
    setenv("DISPLAY", server->name().c_str(), 1);
    server->paint(photoLike(), 0, 0, kWidth, kHeight);
    std::string pattern = (fs::temp_directory_path() / "screen-bench-XXXXXX").string();
    scratch = mkdtemp(pattern.data());

    bench::FigureReporter reporter(bench::Figure::realTime);
    const bool ran = bench::runBenchmarks(argc, argv, reporter);
    if (ran) {
        std::printf("\n");
        ratio(reporter, "screen.shot PNG 1920x1080 vs scrot (goal <= 0.5)", "BM_ScreenShotPNG", "BM_Scrot");
        ratio(reporter, "screen.shot JPEG q80 scale 0.5 vs scrot", "BM_ScreenShotJPEG80Half", "BM_Scrot");
        ratio(reporter, "helper PNG vs xwd -root", "BM_HelperPNG", "BM_XwdRoot");
    }

    fs::remove_all(scratch);
    delete server;
    return ran ? 0 : 1;
}
