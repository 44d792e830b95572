#pragma once
// A private Wayland desktop for tests: sway without any screen (its headless backend, drawn in
// software) with XWayland, a private session bus, and on request the real desktop portal
// (pipewire, xdg-desktop-portal-wlr, xdg-desktop-portal) on that bus. grim gives the reference
// picture. Everything is started here and ended when the object goes.
//
// sway refuses to run as root; a root test runs it as the unprivileged user "nobody", with a
// runtime folder of its own, and connects to its sockets by absolute path (root may).

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <QImage>

namespace quillory::testing {

using Environment = std::map<std::string, std::string>;

// The first executable named `name` in /usr/bin, /bin or /usr/sbin: the bed's programs are the
// system's, whatever PATH a developer has.
inline std::optional<std::string> systemProgram(const std::string& name) {
    for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/usr/libexec"}) {
        std::string candidate = std::string(folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Polls `ready` every 20 ms until it holds or `limit` passes.
inline bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A program started with exactly the given environment, its output appended to `log`; ended with
// SIGTERM (SIGKILL after three seconds) when the object goes or stop() is called.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& argv, const Environment& environment, const std::filesystem::path& log,
                 int outputFd = -1) {
        std::vector<std::string> entries;
        for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
        std::vector<char*> args;
        std::vector<char*> env;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        for (auto& e : entries) env.push_back(e.data());
        args.push_back(nullptr);
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (outputFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        }
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // A group of its own, so that stopping it reaches what it started (XWayland, swaybg), and
        // the default signal handling whatever this process blocks or ignores.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), env.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProcess() { stop(); }
    ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = std::exchange(other.pid_, -1);
        }
        return *this;
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // For a process reaped elsewhere: nothing left to end.
    void forget() { pid_ = -1; }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        const pid_t group = pid_;
        ::kill(-group, SIGTERM);
        if (!waitFor([this] { return !running(); }, std::chrono::seconds(3))) {
            ::kill(-group, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        // Whatever of its group outlived it.
        ::kill(-group, SIGKILL);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Runs a program to its end (at most `limit`, then it is stopped) with the given environment;
// whether it exited with 0, and its standard output.
inline std::pair<bool, std::string> runWith(const std::vector<std::string>& argv, const Environment& environment,
                                            const std::filesystem::path& log,
                                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {false, {}};
    ChildProcess child(argv, environment, log, ends[1]);
    ::close(ends[1]);
    std::string out;
    char buffer[65536];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{ends[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;  // the time is up: the child is stopped below
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    bool ok = false;
    const bool ended = waitFor([&] {
        int status = 0;
        const pid_t reaped = child.started() ? ::waitpid(child.pid(), &status, WNOHANG) : -1;
        if (reaped != child.pid()) return !child.started();
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        child.forget();
        return true;
    }, std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())));
    if (!ended) child.stop();
    return {ok, out};
}

// A private D-Bus session bus. Services are started on demand only from `serviceFolder` (none
// when it is empty), with the bus's own environment.
class PrivateBus {
public:
    PrivateBus(const std::filesystem::path& folder, const Environment& environment,
               const std::filesystem::path& serviceFolder = {}) {
        std::filesystem::create_directories(folder);
        const std::filesystem::path config = folder / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><keep_umask/>"
                              << "<listen>unix:dir=" << folder.string() << "</listen><auth>EXTERNAL</auth>"
                              << (serviceFolder.empty() ? "" : "<servicedir>" + serviceFolder.string() + "</servicedir>")
                              << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        auto daemon = systemProgram("dbus-daemon");
        if (!daemon) return;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        daemon_ = ChildProcess({*daemon, "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                               environment, folder / "bus.log", ends[1]);
        ::close(ends[1]);
        char c = 0;
        while (::read(ends[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(ends[0]);
    }
    bool started() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

private:
    ChildProcess daemon_;
    std::string address_;
};

class WaylandDesktop {
public:
    struct Options {
        int width = 1280;
        int height = 800;
        std::string background = "#204060";
        // Also start the desktop portal (and what it needs) on the bus.
        bool portal = false;
    };

    // Check unavailable() afterwards: empty when the desktop runs.
    explicit WaylandDesktop(const Options& options) { start(options); }
    ~WaylandDesktop() {
        // The portal first, then the bus (its services end with it), then the compositor.
        portal_.stop();
        portalBackend_.stop();
        pipewire_.stop();
        bus_.reset();
        sway_.stop();
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    WaylandDesktop(const WaylandDesktop&) = delete;
    WaylandDesktop& operator=(const WaylandDesktop&) = delete;

    // Why the desktop could not be started; empty when it runs.
    const std::string& unavailable() const { return unavailable_; }
    // The Wayland socket's absolute path, XWayland's display name, the bus's address.
    const std::string& waylandDisplay() const { return waylandDisplay_; }
    const std::string& x11Display() const { return x11Display_; }
    std::string busAddress() const { return bus_ ? bus_->address() : std::string(); }
    const std::filesystem::path& folder() const { return root_; }

    // What a client of this desktop runs with: the session's variables, a private runtime
    // folder and home, and the bus.
    Environment clientEnvironment() const {
        return Environment{
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (root_ / "client-home").string()},
            {"XDG_RUNTIME_DIR", (root_ / "client-runtime").string()},
            {"WAYLAND_DISPLAY", waylandDisplay_},
            {"DISPLAY", x11Display_},
            {"XDG_SESSION_TYPE", "wayland"},
            {"XDG_CURRENT_DESKTOP", "sway"},
            {"DBUS_SESSION_BUS_ADDRESS", busAddress()},
            {"XDG_DESKTOP_PORTAL_DIR", (root_ / "portals").string()},
        };
    }
    // Sets those variables in this process (for code under test that reads them).
    void enterSession() const {
        for (const auto& [name, value] : clientEnvironment()) {
            if (name != "PATH" && name != "HOME") ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

    // grim's picture of the whole desktop (or of one output), decoded.
    std::optional<QImage> grim(const std::string& output = {}) const {
        auto grim = systemProgram("grim");
        if (!grim) return std::nullopt;
        const std::string file = (root_ / "grim.png").string();
        std::vector<std::string> argv{*grim};
        if (!output.empty()) argv.insert(argv.end(), {"-o", output});
        argv.push_back(file);
        if (!runWith(argv, clientEnvironment(), root_ / "grim.log").first) return std::nullopt;
        QImage image(QString::fromStdString(file));
        std::filesystem::remove(file);
        if (image.isNull()) return std::nullopt;
        return image;
    }

    // A command to sway (`swaymsg CMD...`), true when it succeeds; its output in `out`.
    bool swaymsg(const std::vector<std::string>& words, std::string* out = nullptr) const {
        auto program = systemProgram("swaymsg");
        if (!program) return false;
        std::vector<std::string> argv{*program, "-s", swaySocket_};
        argv.insert(argv.end(), words.begin(), words.end());
        auto [ok, text] = runWith(argv, clientEnvironment(), root_ / "swaymsg.log");
        if (out) *out = text;
        return ok;
    }

    // Starts a client of this desktop with the client environment plus `extra`.
    ChildProcess startClient(const std::vector<std::string>& argv, const Environment& extra = {}) const {
        Environment environment = clientEnvironment();
        for (const auto& [name, value] : extra) environment[name] = value;
        return ChildProcess(argv, environment, root_ / "clients.log");
    }

    // The log files of every process, for a failure's message.
    std::string logs() const {
        std::ostringstream text;
        for (const char* name : {"sway.log", "bus/bus.log", "pipewire.log", "portal-wlr.log", "portal.log", "clients.log"}) {
            std::ifstream file(root_ / name);
            if (file) text << "---- " << name << "\n" << file.rdbuf() << "\n";
        }
        return text.str();
    }

private:
    static constexpr const char* kUnprivilegedUser = "nobody";

    void fail(std::string why) { unavailable_ = std::move(why); }

    bool makeFolder(const std::filesystem::path& path, bool forCompositor) {
        if (::mkdir(path.c_str(), 0700) != 0) return false;
        if (forCompositor && ::geteuid() == 0) return ::chown(path.c_str(), compositorUid_, compositorGid_) == 0;
        return true;
    }

    void start(const Options& options) {
        for (const char* program : {"sway", "grim", "swaymsg", "dbus-daemon", "setpriv", "xhost"}) {
            if (!systemProgram(program)) return fail(std::string(program) + " is not installed (scripts/setup.sh installs it)");
        }
        if (::geteuid() == 0) {
            const passwd* user = ::getpwnam(kUnprivilegedUser);
            if (user == nullptr) return fail("no user nobody to run sway as");
            compositorUid_ = user->pw_uid;
            compositorGid_ = user->pw_gid;
        }
        std::string pattern = "/tmp/quillory-wayland-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return fail("cannot make a temporary folder");
        root_ = pattern;
        // The compositor's user must reach its own folders and the configuration in here.
        ::chmod(root_.c_str(), 0755);
        if (!makeFolder(root_ / "session", true) || !makeFolder(root_ / "home", true) ||
            !makeFolder(root_ / "client-runtime", false) || !makeFolder(root_ / "client-home", false)) {
            return fail("cannot make the desktop's folders");
        }
        const std::filesystem::path config = root_ / "sway.conf";
        std::ofstream(config) << "xwayland enable\n"
                              << "output HEADLESS-1 resolution " << options.width << "x" << options.height
                              << " position 0 0 bg " << options.background << " solid_color\n"
                              << "default_border none\n"
                              // Let root's X clients in, then say which display XWayland is.
                              << "exec sh -c 'xhost +si:localuser:root >/dev/null; echo \"$DISPLAY\" > "
                                 "\"$XDG_RUNTIME_DIR/display.tmp\" && mv \"$XDG_RUNTIME_DIR/display.tmp\" "
                                 "\"$XDG_RUNTIME_DIR/display\"'\n";
        ::chmod(config.c_str(), 0644);

        const Environment compositor{
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (root_ / "home").string()},
            {"XDG_RUNTIME_DIR", (root_ / "session").string()},
            {"WLR_BACKENDS", "headless"},
            {"WLR_RENDERER", "pixman"},
            {"WLR_HEADLESS_OUTPUTS", "1"},
            {"WLR_LIBINPUT_NO_DEVICES", "1"},
        };
        std::vector<std::string> argv;
        if (::geteuid() == 0) {
            argv = {*systemProgram("setpriv"), "--reuid=" + std::to_string(compositorUid_),
                    "--regid=" + std::to_string(compositorGid_), "--clear-groups", "--inh-caps=-all"};
        }
        argv.insert(argv.end(), {*systemProgram("sway"), "-c", config.string()});
        sway_ = ChildProcess(argv, compositor, root_ / "sway.log");
        if (!sway_.started()) return fail("sway did not start");

        const std::filesystem::path session = root_ / "session";
        const bool up = waitFor([&] {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(session, error)) {
                const std::string name = entry.path().filename().string();
                if (name.starts_with("wayland-") && name.find('.') == std::string::npos) waylandDisplay_ = entry.path();
                if (name.starts_with("sway-ipc.")) swaySocket_ = entry.path();
            }
            return !waylandDisplay_.empty() && !swaySocket_.empty() && std::filesystem::exists(session / "display");
        });
        if (!up) return fail("sway did not come up:\n" + logs());
        std::ifstream(session / "display") >> x11Display_;

        const Environment environment = clientEnvironment();
        const std::filesystem::path services = root_ / "services";
        std::filesystem::create_directories(services);
        if (options.portal) {
            // Only what the portal needs may be started on demand: the permission store and
            // the backend that lets the portal offer screenshots at all (its Access interface).
            for (const char* name : {"org.freedesktop.impl.portal.PermissionStore.service",
                                     "org.freedesktop.impl.portal.desktop.gtk.service"}) {
                std::error_code ignored;
                std::filesystem::copy_file(std::filesystem::path("/usr/share/dbus-1/services") / name, services / name,
                                           ignored);
            }
        }
        bus_ = std::make_unique<PrivateBus>(root_ / "bus", environment, services);
        if (!bus_->started()) return fail("the session bus did not start:\n" + logs());
        if (options.portal) startPortal();
    }

    void startPortal() {
        for (const char* program : {"pipewire", "xdg-desktop-portal-wlr", "xdg-desktop-portal"}) {
            if (!systemProgram(program)) return fail(std::string(program) + " is not installed (scripts/setup.sh installs it)");
        }
        std::filesystem::create_directories(root_ / "portals");
        for (const char* name : {"wlr.portal", "gtk.portal"}) {
            std::error_code error;
            std::filesystem::copy_file(std::filesystem::path("/usr/share/xdg-desktop-portal/portals") / name,
                                       root_ / "portals" / name, error);
            if (error) return fail(std::string(name) + " is missing (scripts/setup.sh installs it)");
        }
        const Environment environment = clientEnvironment();
        pipewire_ = ChildProcess({*systemProgram("pipewire")}, environment, root_ / "pipewire.log");
        if (!waitFor([&] { return std::filesystem::exists(root_ / "client-runtime" / "pipewire-0"); }))
            return fail("pipewire did not start:\n" + logs());
        portalBackend_ = ChildProcess({*systemProgram("xdg-desktop-portal-wlr")}, environment, root_ / "portal-wlr.log");
        const auto owned = [&](const std::string& name) {
            return runWith({*systemProgram("dbus-send"), "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner", "string:" + name},
                           environment, root_ / "dbus-send.log")
                .first;
        };
        if (!waitFor([&] { return owned("org.freedesktop.impl.portal.desktop.wlr"); }))
            return fail("xdg-desktop-portal-wlr did not start:\n" + logs());
        portal_ = ChildProcess({*systemProgram("xdg-desktop-portal"), "-v"}, environment, root_ / "portal.log");
        const bool offered = waitFor([&] {
            auto [ok, text] = runWith({*systemProgram("dbus-send"), "--session", "--print-reply",
                                       "--dest=org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                       "org.freedesktop.DBus.Introspectable.Introspect"},
                                      environment, root_ / "dbus-send.log");
            return ok && text.find("org.freedesktop.portal.Screenshot") != std::string::npos;
        });
        if (!offered) return fail("the desktop portal offers no screenshots:\n" + logs());
    }

    std::filesystem::path root_;
    uid_t compositorUid_ = 0;
    gid_t compositorGid_ = 0;
    std::string unavailable_;
    std::string waylandDisplay_;
    std::string swaySocket_;
    std::string x11Display_;
    ChildProcess sway_;
    std::unique_ptr<PrivateBus> bus_;
    ChildProcess pipewire_;
    ChildProcess portalBackend_;
    ChildProcess portal_;
};

}  // namespace quillory::testing
