#pragma once
// A private X server for tests and benchmarks that need a real display: Xvfb on a free display
// number (it reports the number itself through -displayfd), with helpers to define RandR
// monitors and to paint the root window. Include after Qt headers: this pulls in Xlib.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace quillory::testing {

// The first executable named `name` on PATH or in /usr/bin.
inline std::optional<std::string> findProgram(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t colon = path.find(':', start);
        if (colon == std::string::npos) colon = path.size();
        std::string folder = path.substr(start, colon - start);
        start = colon + 1;
        if (folder.empty()) continue;
        std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Runs a program to its end; its exit status, or -1.
inline int runProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class XvfbServer {
public:
    // Starts Xvfb with one screen of width × height × 24 bits. Check started() afterwards.
    XvfbServer(int width, int height) {
        auto xvfb = findProgram("Xvfb");
        if (!xvfb) return;
        int ends[2];
        if (pipe(ends) != 0) return;
        fcntl(ends[0], F_SETFD, FD_CLOEXEC);
        std::string fd = std::to_string(ends[1]);
        std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
        // -noreset: monitors defined with xrandr vanish when the last client leaves otherwise.
        std::vector<std::string> argv{*xvfb, "-displayfd", fd, "-screen", "0", geometry, "-noreset", "-nolisten", "tcp"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int failed = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        if (failed) {
            pid_ = -1;
            close(ends[0]);
            return;
        }
        std::string number;
        char c;
        while (read(ends[0], &c, 1) == 1 && c != '\n') number += c;
        close(ends[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~XvfbServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool started() const { return !name_.empty(); }
    // The display name, ":N".
    const std::string& name() const { return name_; }

    // `xrandr --setmonitor name w/mmwxh/mmh+x+y output` ("none" for no output); a leading '*'
    // in name makes it the primary monitor.
    bool setMonitor(const std::string& monitor, int x, int y, int w, int h, const std::string& output) const {
        auto xrandr = findProgram("xrandr");
        if (!xrandr) return false;
        std::string geometry = std::to_string(w) + "/" + std::to_string(w / 4) + "x" + std::to_string(h) + "/" +
                               std::to_string(h / 4) + "+" + std::to_string(x) + "+" + std::to_string(y);
        return runProgram({*xrandr, "-display", name_, "--setmonitor", monitor, geometry, output}) == 0;
    }

    // Puts 0xRRGGBB pixels (row after row, `width` per row) on the root window at x, y.
    bool paint(const std::vector<std::uint32_t>& pixels, int x, int y, int width, int height) const {
        Display* display = XOpenDisplay(name_.c_str());
        if (!display) return false;
        int screen = DefaultScreen(display);
        std::vector<std::uint32_t> copy = pixels;
        XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                                     reinterpret_cast<char*>(copy.data()), static_cast<unsigned>(width),
                                     static_cast<unsigned>(height), 32, 0);
        bool ok = image != nullptr;
        if (ok) {
            XPutImage(display, DefaultRootWindow(display), DefaultGC(display, screen), image, 0, 0, x, y,
                      static_cast<unsigned>(width), static_cast<unsigned>(height));
            XSync(display, 0);
            image->data = nullptr;  // ours, not Xlib's to free
            XDestroyImage(image);
        }
        XCloseDisplay(display);
        return ok;
    }

    bool fill(int x, int y, int width, int height, std::uint32_t rgb) const {
        return paint(std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height, rgb), x, y, width, height);
    }

private:
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace quillory::testing

// Xlib's macros would otherwise leak into the including file.
#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Always
#undef Success
