// quillory-screencapture: writes one X monitor to a PNG or JPEG file.
//
//   quillory-screencapture [-x] [-t png|jpg] [-D display] file
//
// Display 1 is the primary monitor, the others follow in RandR order (the app's "screen.list"
// counts them the same way, from 0). -x is accepted for compatibility: capturing makes no sound
// here. Failures print one line to standard error and exit non-zero (2 for a usage error).

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <QFile>
#include <QImage>

#include "tools/screencapture/capture.h"

namespace {

using quillory::Capture::Format;

constexpr std::string_view kProgram = "quillory-screencapture";
constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct Options {
    Format format = Format::png;
    int display = 1;
    std::string path;
};

int fail(const std::string& message, int status = kFailed) {
    std::fprintf(stderr, "%s: %s\n", kProgram.data(), message.c_str());
    return status;
}

std::optional<int> parseDisplay(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value >= 1 ? std::optional<int>(value) : std::nullopt;
}

// Reads the command line; on a usage error, the message to print.
std::variant<Options, std::string> parse(int argc, char** argv) {
    Options options;
    std::vector<std::string_view> paths;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        if (arg == "-x") continue;
        if (arg == "-t") {
            auto format = value();
            if (!format) return std::string("-t needs a format (png or jpg)");
            auto parsed = quillory::Capture::formatNamed(*format);
            if (!parsed) return "unsupported format " + std::string(*format) + " (png or jpg)";
            options.format = *parsed;
        } else if (arg == "-D") {
            auto display = value();
            if (!display) return std::string("-D needs a display number");
            auto parsed = parseDisplay(*display);
            if (!parsed) return "bad display number " + std::string(*display);
            options.display = *parsed;
        } else if (arg.size() > 1 && arg.front() == '-') {
            return "unknown option " + std::string(arg);
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.size() != 1) return std::string("usage: quillory-screencapture [-x] [-t png|jpg] [-D display] file");
    options.path = std::string(paths.front());
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse(argc, argv);
    if (auto* message = std::get_if<std::string>(&parsed)) return fail(*message, kUsage);
    const Options& options = std::get<Options>(parsed);

    auto image = quillory::Capture::grab(options.display);
    if (auto* message = std::get_if<std::string>(&image)) return fail(*message);

    QFile file(QString::fromStdString(options.path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail("cannot write " + options.path + ": " + file.errorString().toStdString());
    if (!quillory::Capture::encode(std::get<QImage>(image), options.format, file)) {
        file.remove();
        return fail("cannot write " + options.path + ": " + file.errorString().toStdString());
    }
    if (!file.flush()) {
        std::string reason = file.errorString().toStdString();
        file.remove();
        return fail("cannot write " + options.path + ": " + reason);
    }
    return 0;
}
