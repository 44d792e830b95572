#include "tools/agent/transfer_progress.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace quillory {

namespace {

std::string size(double bytes) {
    constexpr std::array<const char*, 4> kUnits{"B", "kB", "MB", "GB"};
    std::size_t unit = 0;
    while (bytes >= 1000 && unit + 1 < kUnits.size()) {
        bytes /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}

std::string minutesAndSeconds(double seconds) {
    const auto whole = static_cast<long long>(std::ceil(seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

}  // namespace

TransferProgress::TransferProgress(std::ostream* out, Clock clock)
    : out_(out), clock_(std::move(clock)), start_(clock_()) {}

TransferProgress::~TransferProgress() { finish(); }

void TransferProgress::update(std::uint64_t done, std::optional<std::uint64_t> total) {
    if (out_ == nullptr) return;
    const double seconds = std::chrono::duration<double>(clock_() - start_).count();
    // Padding wipes what a longer earlier line left behind.
    *out_ << '\r' << line(done, total, seconds) << "   " << std::flush;
    written_ = true;
}

void TransferProgress::finish() {
    if (out_ == nullptr || !written_) return;
    *out_ << '\n' << std::flush;
    written_ = false;
}

std::string TransferProgress::line(std::uint64_t done, std::optional<std::uint64_t> total, double seconds) {
    std::string text = size(static_cast<double>(done));
    if (total) text += " of " + size(static_cast<double>(*total));
    if (seconds <= 0 || done == 0) return text;
    const double rate = static_cast<double>(done) / seconds;
    text += "  " + size(rate) + "/s";
    if (total && *total >= done) text += "  " + minutesAndSeconds(static_cast<double>(*total - done) / rate) + " left";
    return text;
}

}  // namespace quillory
