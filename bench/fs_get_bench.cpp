// "fs.get" reading a 64 MiB file in 512 KiB pieces, against the bare work of the same pieces:
// pread into a buffer and standard Base64 of it. Measured twice: the handler's reply alone, and the
// reply's wire text as the relay client takes it (RPCOutbound::sharedEncoded: the reply is written
// as its wire text, so that is the text itself).
// The file sits in the page cache after the first pass, so all sides measure CPU, not the disk.
// Prints the throughputs and both ratios at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "app/methods/file_methods.h"
#include "bench/support/ratio_report.h"
#include "core/base64url.h"
#include "core/json_value.h"
#include "core/rpc.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 64u << 20;
constexpr std::size_t kPiece = 512u << 10;

const std::string& filePath() {
    static const std::string path = [] {
        std::string pattern = (fs::temp_directory_path() / "fs-get-bench-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) std::abort();
        std::mt19937_64 rng(1);
        std::vector<std::uint64_t> block(kPiece / sizeof(std::uint64_t));
        for (std::size_t written = 0; written < kFileSize; written += kPiece) {
            for (auto& word : block) word = rng();
            if (::write(fd, block.data(), kPiece) != static_cast<ssize_t>(kPiece)) std::abort();
        }
        ::close(fd);
        return pattern;
    }();
    return path;
}

void countBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

quillory::RPCRequest readRequest(const std::string& path, std::size_t offset) {
    quillory::JSONValue::Object params;
    params.emplace("path", quillory::JSONValue(path));
    params.emplace("offset", quillory::JSONValue::integer(static_cast<std::int64_t>(offset)));
    return quillory::RPCRequest{.id = "bench", .method = "fs.get", .params = quillory::JSONValue(std::move(params))};
}

// The handler alone: stat, open, pread, close, Base64, reply value.
void BM_FileGetReply(benchmark::State& state) {
    const std::string& path = filePath();
    for (auto _ : state) {
        for (std::size_t offset = 0; offset < kFileSize; offset += kPiece) {
            const quillory::RPCOutbound reply = quillory::Methods::fileGet(readRequest(path, offset));
            benchmark::DoNotOptimize(&reply);
        }
    }
    countBytes(state);
}

// The handler and the reply's wire text.
void BM_FileGetWireText(benchmark::State& state) {
    const std::string& path = filePath();
    for (auto _ : state) {
        for (std::size_t offset = 0; offset < kFileSize; offset += kPiece) {
            const auto wire = quillory::Methods::fileGet(readRequest(path, offset)).sharedEncoded();
            benchmark::DoNotOptimize(wire->data());
        }
    }
    countBytes(state);
}

// Baseline: one open file, one reused buffer, pread and Base64 of each piece.
void BM_PreadBase64(benchmark::State& state) {
    const int fd = ::open(filePath().c_str(), O_RDONLY);
    std::vector<std::uint8_t> buffer(kPiece);
    for (auto _ : state) {
        for (std::size_t offset = 0; offset < kFileSize; offset += kPiece) {
            if (::pread(fd, buffer.data(), kPiece, static_cast<off_t>(offset)) != static_cast<ssize_t>(kPiece)) {
                state.SkipWithError("short read");
                break;
            }
            const std::string text = quillory::Base64URL::encodeStandard(buffer.data(), buffer.size());
            benchmark::DoNotOptimize(text.data());
        }
    }
    ::close(fd);
    countBytes(state);
}

BENCHMARK(BM_FileGetReply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileGetWireText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreadBase64)->Unit(benchmark::kMillisecond);

void printRatio(const char* label, double ours, double baseline) {
    if (ours <= 0 || baseline <= 0) return;
    std::printf("64 MiB in 512 KiB pieces, %s: %.0f MB/s; pread + Base64: %.0f MB/s; ratio %.2fx\n", label,
                ours / 1e6, baseline / 1e6, ours / baseline);
}

}  // namespace

int main(int argc, char** argv) {
    quillory::bench::FigureReporter reporter(quillory::bench::Figure::bytesPerSecond);
    if (!quillory::bench::runBenchmarks(argc, argv, reporter)) return 1;
    std::error_code ignored;
    fs::remove(filePath(), ignored);
    const double baseline = reporter.figure("BM_PreadBase64");
    printRatio("fs.get reply", reporter.figure("BM_FileGetReply"), baseline);
    printRatio("fs.get reply + wire text", reporter.figure("BM_FileGetWireText"), baseline);
    return 0;
}
