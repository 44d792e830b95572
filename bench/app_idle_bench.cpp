// Quillory at rest: the resident memory of the real `quillory` (headless, offscreen platform)
// once it is online with a real quillory-relay and doing nothing, and the time from its start to
// "authenticated". Baseline, in the same run: a bare Qt tray application (this program started
// again as `--bare-tray`: a QApplication showing one QSystemTrayIcon) after the same settling.
//
// Usage: app_idle_bench [QUILLORY RELAY]   (defaults: the programs of this build tree)

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kSettle = 3s;  // idle time before the memory is read, for both sides

std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// VmRSS of a process, in KiB; 0 when unknown.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            const fs::path& errorFile) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    for (const std::string& assignment : environment) ::putenv(const_cast<char*>(assignment.c_str()));
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    std::freopen(errorFile.c_str(), "w", stderr);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// Memory that is the process's alone (private pages, clean and dirty), in KiB: what it costs a
// desktop where Qt, GLib and OpenSSL are already in memory for other programs.
long privateKiB(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long kib = 0;
    for (std::string line; std::getline(rollup, line);) {
        if (line.rfind("Private_Clean:", 0) == 0) kib += std::stol(line.substr(14));
        if (line.rfind("Private_Dirty:", 0) == 0) kib += std::stol(line.substr(14));
    }
    return kib;
}

// Resident KiB per mapping of a process (/proc/PID/smaps), grouped by what is mapped: a file's
// name, or [heap], [stack], and "anonymous" for the rest (thread stacks, arenas, Qt's caches).
std::map<std::string, long> residentByMapping(pid_t pid) {
    std::map<std::string, long> kib;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string current = "anonymous";
    const std::regex header("^[0-9a-f]+-[0-9a-f]+ \\S+ \\S+ \\S+ \\S+\\s*(.*)$");
    for (std::string line; std::getline(smaps, line);) {
        std::smatch found;
        if (std::regex_match(line, found, header)) {
            current = found[1].str().empty() ? "anonymous" : fs::path(found[1].str()).filename().string();
            if (current.empty()) current = found[1].str();
        } else if (line.rfind("Rss:", 0) == 0) {
            kib[current] += std::stol(line.substr(4));
        }
    }
    return kib;
}

// The mappings that make up most of the difference between two processes, largest first.
void printBreakdown(const std::map<std::string, long>& ours, const std::map<std::string, long>& bare) {
    std::vector<std::pair<long, std::string>> rows;
    for (const auto& [name, kib] : ours) {
        const auto other = bare.find(name);
        rows.emplace_back(kib - (other == bare.end() ? 0 : other->second), name);
    }
    for (const auto& [name, kib] : bare)
        if (!ours.contains(name)) rows.emplace_back(-kib, name);
    std::sort(rows.rbegin(), rows.rend());
    std::printf("%-36s %10s %10s %10s\n", "mapping", "quillory", "bare", "difference");
    for (std::size_t i = 0; i < rows.size() && i < 16; ++i) {
        const auto& [difference, name] = rows[i];
        const auto mine = ours.find(name);
        const auto theirs = bare.find(name);
        std::printf("%-36s %8ld K %8ld K %8ld K\n", name.c_str(), mine == ours.end() ? 0 : mine->second,
                    theirs == bare.end() ? 0 : theirs->second, difference);
    }
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// Waits until predicate holds, for at most a minute.
template <typename Predicate>
bool waitFor(Predicate predicate) {
    const auto deadline = Clock::now() + 60s;
    while (!predicate()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

int bareTray(int argc, char** argv) {
    QApplication app(argc, argv);
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::darkGray);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.show();
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--bare-tray") return bareTray(argc, argv);
    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path build = self.parent_path().parent_path();
    const std::string quillory = argc > 2 ? argv[1] : (build / "app" / "quillory").string();
    const std::string relay = argc > 2 ? argv[2] : (build / "tools" / "relay" / "quillory-relay").string();

    std::string pattern = (fs::temp_directory_path() / "quillory-idle-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path root = pattern;
    const std::vector<std::string> home = {
        "HOME=" + root.string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_DATA_HOME=" + (root / "data").string(), "XDG_STATE_HOME=" + (root / "state").string(),
        "XDG_RUNTIME_DIR=" + (root / "run").string(), "QT_QPA_PLATFORM=offscreen"};
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);

    // The relay, on a port of its choosing.
    const pid_t relayPid = spawn({relay, "--listen", "127.0.0.1:0", "--key", (root / "relay.key").string(), "--state",
                                  (root / "relay.json").string()},
                                 home, root / "relay.err");
    std::string port;
    const std::regex listening("listen ws://127\\.0\\.0\\.1:([0-9]+)");
    if (!waitFor([&] {
            const std::string text = fileText(root / "relay.err");
            std::smatch found;
            if (!std::regex_search(text, found, listening)) return false;
            port = found[1].str();
            return true;
        })) {
        std::fprintf(stderr, "the relay did not start\n");
        return 1;
    }
    fs::create_directories(root / "config" / "quillory");
    std::ofstream(root / "config" / "quillory" / "settings.json")
        << R"({"relayURL": "ws://127.0.0.1:)" << port << R"(", "seenWelcome": true})";

    const auto start = Clock::now();
    const pid_t app = spawn({quillory}, home, root / "quillory.err");
    const fs::path log = root / "state" / "quillory" / "app.log";
    if (!waitFor([&] { return fileText(log).find("relay: authenticated as") != std::string::npos; })) {
        std::fprintf(stderr, "quillory did not come online\n");
        return 1;
    }
    const double startup = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::this_thread::sleep_for(kSettle);
    const long ours = residentKiB(app);
    const long oursPrivate = privateKiB(app);
    const auto oursByMapping = residentByMapping(app);
    stop(app);
    stop(relayPid);

    const pid_t tray = spawn({self.string(), "--bare-tray"}, home, root / "tray.err");
    std::this_thread::sleep_for(kSettle);
    const long bare = residentKiB(tray);
    const long barePrivate = privateKiB(tray);
    const auto bareByMapping = residentByMapping(tray);
    stop(tray);
    fs::remove_all(root);

    std::printf("start-up to online: %.0f ms\n", startup);
    std::printf("idle RSS: quillory %ld KiB, bare Qt tray application %ld KiB, ratio %.2fx\n", ours, bare,
                bare > 0 ? static_cast<double>(ours) / bare : 0.0);
    std::printf("idle private memory: quillory %ld KiB, bare Qt tray application %ld KiB, ratio %.2fx\n",
                oursPrivate, barePrivate, barePrivate > 0 ? static_cast<double>(oursPrivate) / barePrivate : 0.0);
    if (std::getenv("QUILLORY_IDLE_BREAKDOWN") != nullptr) printBreakdown(oursByMapping, bareByMapping);
    return 0;
}
