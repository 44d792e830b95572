// quillory-screencapture: writes one X monitor to a PNG or JPEG file.
//
//   quillory-screencapture [-x] [-t png|jpg] [-D display] file
//
// Display 1 is the primary monitor, the others follow in RandR order (the app's "screen.list"
// counts them the same way, from 0). -x is accepted for compatibility: capturing makes no sound
// here. Failures print one line to standard error and exit non-zero (2 for a usage error).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// The output file, written straight through: the encoders hand over large pieces. Removed again
// unless it is closed after a complete write.
class OutputFile {
public:
    explicit OutputFile(std::string path)
        : path_(std::move(path)), fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
        if (fd_ < 0) error_ = errno;
    }
    ~OutputFile() {
        if (fd_ < 0) return;
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool opened() const { return fd_ >= 0; }

    bool write(const unsigned char* bytes, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(fd_, bytes, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                error_ = written < 0 ? errno : EIO;
                return false;
            }
            bytes += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    // Closes the file and keeps it; false (and the file removed) when the close fails.
    bool keep() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) == 0) return true;
        error_ = errno;
        ::unlink(path_.c_str());
        return false;
    }

    // Why opening, writing or closing failed.
    std::string problem() const {
        return "cannot write " + path_ + ": " + (error_ != 0 ? std::strerror(error_) : "the image could not be encoded");
    }

private:
    std::string path_;
    int fd_;
    int error_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse(argc, argv);
    if (auto* message = std::get_if<std::string>(&parsed)) return fail(*message, kUsage);
    const Options& options = std::get<Options>(parsed);

    auto image = quillory::Capture::grab(options.display);
    if (auto* message = std::get_if<std::string>(&image)) return fail(*message);

    OutputFile file(options.path);
    if (!file.opened()) return fail(file.problem());
    const auto sink = [&file](const unsigned char* bytes, std::size_t size) { return file.write(bytes, size); };
    auto& grab = std::get<quillory::Capture::Grab>(image);
    if (!quillory::Capture::encode(grab, options.format, sink) || !file.keep()) {
        return fail(grab.failed() ? "the X server gave no image" : file.problem());
    }
    return 0;
}
