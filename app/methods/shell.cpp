#include "app/methods/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/paths.h"
#include "core/unicode.h"

extern char** environ;

namespace quillory {

namespace {

constexpr std::string_view kDefaultSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";
constexpr std::string_view kExtraSearchPath = "~/.quillory/bin:~/.cargo/bin:/opt/homebrew/bin:/usr/local/bin";
constexpr std::string_view kTimedOut = "timed out";
constexpr std::size_t kComplaintLines = 3;
// Beyond this a time limit is as good as none; keeps time-point arithmetic from overflowing.
constexpr double kLongestWaitSeconds = 1e9;

std::string homeWithoutTrailingSlash() {
    std::string home = Paths::homeDirectory().string();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A pipe whose ends are close-on-exec, so that children started concurrently by other threads
// never inherit them (an inherited writing end would keep another request's output open).
bool makePipe(std::array<int, 2>& ends) {
#if defined(__linux__)
    return ::pipe2(ends.data(), O_CLOEXEC) == 0;
#else
    if (::pipe(ends.data()) != 0) return false;
    for (int fd : ends) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int terminationStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
    return -1;
}

Shell::Clock::time_point deadlineAfter(Shell::Clock::time_point from, Shell::Seconds wait) {
    double seconds = std::clamp(wait.count(), 0.0, kLongestWaitSeconds);
    if (!(seconds >= 0)) seconds = 0;  // NaN
    return from + std::chrono::duration_cast<Shell::Clock::duration>(Shell::Seconds(seconds));
}

// Writes all of data to fd, ignoring failures; a reader that has gone away must not raise
// SIGPIPE in this process.
void writeIgnoringPipeSignal(int fd, std::string_view data) {
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);

    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        data.remove_prefix(static_cast<std::size_t>(written));
    }

    // Consume a SIGPIPE raised by these writes before unblocking it.
    sigpending(&pending);
    if (!alreadyPending && sigismember(&pending, SIGPIPE) == 1) {
        timespec none{};
        while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CommandResult

std::string CommandResult::complaint() const {
    if (launchError) return *launchError;
    if (timedOut) return std::string(kTimedOut);
    std::string trimmed = Unicode::trimmedWhiteSpace(stderr);
    if (trimmed.empty()) return "exit status " + std::to_string(status);

    std::vector<std::string_view> lines;
    std::string_view rest = trimmed;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::size_t first = lines.size() > kComplaintLines ? lines.size() - kComplaintLines : 0;
    std::string joined;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) joined += " / ";
        joined += lines[i];
    }
    return joined;
}

namespace Shell {

// ---------------------------------------------------------------------------------------------
// Environment and paths

Environment environment(const std::optional<Environment>& extra) {
    Environment result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view pair(*entry);
        std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        result.emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
    }

    auto inherited = result.find("PATH");
    std::string base = inherited != result.end() ? inherited->second : std::string(kDefaultSearchPath);

    std::string home = homeWithoutTrailingSlash();
    std::string extras;
    for (char c : kExtraSearchPath) {
        if (c == '~') {
            extras += home;
        } else {
            extras += c;
        }
    }
    result["PATH"] = extras + ":" + base;

    if (extra) {
        for (const auto& [key, value] : *extra) result[key] = value;
    }
    return result;
}

std::string expandPath(std::string_view path) {
    if (path == "~") return homeWithoutTrailingSlash();
    if (path.starts_with("~/")) return homeWithoutTrailingSlash() + std::string(path.substr(1));
    if (!path.starts_with("~")) return std::string(path);

    // "~user" or "~user/rest": that user's home folder; an unknown user leaves the path as is.
    std::size_t slash = path.find('/');
    std::string user(path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return std::string(path);
    }
    std::string home = found->pw_dir;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return slash == std::string_view::npos ? home : home + std::string(path.substr(slash));
}

namespace {

// Shells whose syntax the policy's reading of commands follows, by program name.
constexpr std::array<std::string_view, 6> kReadShells = {"sh", "bash", "zsh", "dash", "ksh", "mksh"};
constexpr std::array<std::string_view, 2> kFallbackShells = {"/bin/bash", "/bin/sh"};

std::string passwordDatabaseShell() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_shell == nullptr) {
        return {};
    }
    return found->pw_shell;
}

}  // namespace

std::string commandShellFor(std::string_view candidate, const std::function<bool(const std::string&)>& runnable) {
    const std::string path(candidate);
    const std::string_view name = candidate.substr(candidate.find_last_of('/') + 1);
    const bool read = std::find(kReadShells.begin(), kReadShells.end(), name) != kReadShells.end();
    if (candidate.starts_with('/') && read && runnable(path)) return path;
    for (const std::string_view fallback : kFallbackShells) {
        if (runnable(std::string(fallback))) return std::string(fallback);
    }
    return std::string(kFallbackShells.back());
}

std::string commandShell() {
    return commandShellFor(passwordDatabaseShell(),
                           [](const std::string& path) { return ::access(path.c_str(), X_OK) == 0; });
}

void writeInput(int fd, std::string_view data) { writeIgnoringPipeSignal(fd, data); }

std::string writtenText(int fd) {
    std::string text;
    char chunk[4096];
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, chunk, sizeof chunk, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
        offset += got;
    }
    return Unicode::isValidUTF8(text) ? text : std::string();
}

std::string errorDescription(int error) {
    return std::generic_category().message(error);
}

std::string cannotRun(const std::string& executable, int error) {
    return "cannot run " + executable + ": " + errorDescription(error);
}

// ---------------------------------------------------------------------------------------------
// Process

// Shared between a Process and its waiter thread, which may outlive it.
struct Process::Exit {
    mutable std::mutex lock;
    mutable std::condition_variable ended;
    std::optional<int> status;  // set once reaped
    std::array<int, 2> notifier{-1, -1};

    ~Exit() {
        closeFd(notifier[0]);
        closeFd(notifier[1]);
    }
};

namespace {

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnAttributes() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// The child starts with default signal handling and nothing blocked, whatever this process
// (or the spawning thread) ignores or blocks; a command must not inherit an ignored SIGPIPE.
void resetSignals(posix_spawnattr_t& attributes) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

std::variant<Process, int> Process::start(const Options& options) {
    std::array<int, 2> out{-1, -1}, err{-1, -1}, in{-1, -1};
    auto exit = std::make_shared<Exit>();
    auto closeAll = [&] {
        for (auto* ends : {&out, &err, &in}) {
            closeFd((*ends)[0]);
            closeFd((*ends)[1]);
        }
    };
    const bool outputPipes = !options.errorFile;
    bool piped = (!outputPipes || (makePipe(out) && makePipe(err))) && makePipe(exit->notifier) &&
                 (options.input != Input::pipe || makePipe(in));
    if (!piped) {
        int error = errno;
        closeAll();
        return error;
    }

    SpawnAttributes spawn;
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.ownSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (options.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&spawn.attributes, 0);
    }
    posix_spawnattr_setflags(&spawn.attributes, flags);
    resetSignals(spawn.attributes);

    if (options.input == Input::pipe) {
        posix_spawn_file_actions_adddup2(&spawn.actions, in[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (outputPipes) {
        posix_spawn_file_actions_adddup2(&spawn.actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&spawn.actions, err[1], STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&spawn.actions, *options.errorFile, STDERR_FILENO);
    }
    if (options.currentDirectory) {
        posix_spawn_file_actions_addchdir_np(&spawn.actions, options.currentDirectory->c_str());
    }

    std::vector<std::string> argumentTexts{options.executable};
    argumentTexts.insert(argumentTexts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environmentTexts;
    environmentTexts.reserve(options.environment.size());
    for (const auto& [key, value] : options.environment) environmentTexts.push_back(key + "=" + value);
    std::vector<char*> argv = pointers(argumentTexts);
    std::vector<char*> envp = pointers(environmentTexts);

    pid_t pid = -1;
    int error = ::posix_spawn(&pid, options.executable.c_str(), &spawn.actions, &spawn.attributes, argv.data(),
                              envp.data());
    closeFd(out[1]);
    closeFd(err[1]);
    closeFd(in[0]);
    if (error != 0) {
        closeAll();
        return error;
    }

    if (outputPipes) {
        setNonBlocking(out[0]);
        setNonBlocking(err[0]);
    }
#if defined(F_SETPIPE_SZ)
    if (outputPipes && options.outputPipeBytes) {
        // A refusal (over the user's pipe allowance) leaves the default size, which works too.
        ::fcntl(out[0], F_SETPIPE_SZ, *options.outputPipeBytes);
        ::fcntl(err[0], F_SETPIPE_SZ, *options.outputPipeBytes);
    }
#endif
    setNonBlocking(exit->notifier[0]);
    try {
        std::thread(awaitExit, pid, exit).detach();
    } catch (const std::system_error& failure) {
        // Without a waiter nobody would reap the child: end it now rather than leave it running
        // unwatched and, later, a zombie.
        ::kill(options.ownProcessGroup || options.ownSession ? -pid : pid, SIGKILL);
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        closeAll();
        return failure.code().value();
    }
    return Process(pid, options.ownProcessGroup || options.ownSession, out[0], err[0], in[1], std::move(exit));
}

void Process::awaitExit(pid_t pid, const std::shared_ptr<Exit>& exit) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int waitStatus = 0;
    {
        std::lock_guard guard(exit->lock);
        pid_t reaped = -1;
        do {
            reaped = ::waitpid(pid, &waitStatus, 0);
        } while (reaped < 0 && errno == EINTR);
        exit->status = reaped == pid ? terminationStatus(waitStatus) : -1;
    }
    exit->ended.notify_all();
    char byte = 1;
    while (::write(exit->notifier[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

Process::Process(pid_t pid, bool ownGroup, int output, int error, int input, std::shared_ptr<Exit> exit)
    : pid_(pid), ownGroup_(ownGroup), output_(output), error_(error), input_(input), exit_(std::move(exit)) {}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      ownGroup_(other.ownGroup_),
      output_(std::exchange(other.output_, -1)),
      error_(std::exchange(other.error_, -1)),
      input_(std::exchange(other.input_, -1)),
      exit_(std::move(other.exit_)) {}

Process::~Process() {
    closeFd(output_);
    closeFd(error_);
    closeFd(input_);
}

void Process::closeInput() {
    closeFd(input_);
}

int Process::exitNotifier() const {
    return exit_->notifier[0];
}

std::optional<int> Process::status() const {
    std::lock_guard guard(exit_->lock);
    return exit_->status;
}

bool Process::waitUntil(Clock::time_point deadline) const {
    std::unique_lock guard(exit_->lock);
    return exit_->ended.wait_until(guard, deadline, [&] { return exit_->status.has_value(); });
}

void Process::signal(int sig) const {
    std::lock_guard guard(exit_->lock);
    if (ownGroup_) {
        // The group outlives its leader while anything it started is still running, and its id
        // cannot be handed to a new process meanwhile.
        ::kill(-pid_, sig);
    } else if (!exit_->status) {
        ::kill(pid_, sig);
    }
}

void Process::stop(const Grace& grace) const {
    signal(SIGTERM);
    if (!waitUntil(deadlineAfter(Clock::now(), grace.afterTerminate))) {
        signal(SIGKILL);
        waitUntil(deadlineAfter(Clock::now(), grace.afterKill));
    }
}

// ---------------------------------------------------------------------------------------------
// run

namespace {

// Collects both output streams on one thread; each box is filled when its stream ends.
struct Collector {
    LockedBox<std::string> output;
    LockedBox<std::string> error;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::array<int, 2> cancel{-1, -1};

    ~Collector() {
        closeFd(cancel[0]);
        closeFd(cancel[1]);
    }
};

void collect(int outputFd, int errorFd, const std::shared_ptr<Collector>& collector) {
    struct Stream {
        int fd;
        std::string bytes;
        LockedBox<std::string>* box;
    };
    std::array<Stream, 2> streams{Stream{outputFd, {}, &collector->output},
                                  Stream{errorFd, {}, &collector->error}};
    std::array<char, 65536> buffer{};
    bool cancelled = false;
    while (!cancelled && (streams[0].fd >= 0 || streams[1].fd >= 0)) {
        std::array<pollfd, 3> fds{pollfd{streams[0].fd, POLLIN, 0}, pollfd{streams[1].fd, POLLIN, 0},
                                  pollfd{collector->cancel[0], POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents != 0) cancelled = true;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            if (fds[i].revents == 0 || streams[i].fd < 0) continue;
            ssize_t count = ::read(streams[i].fd, buffer.data(), buffer.size());
            if (count > 0) {
                streams[i].bytes.append(buffer.data(), static_cast<std::size_t>(count));
            } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
                streams[i].box->set(std::move(streams[i].bytes));
                closeFd(streams[i].fd);
            }
        }
    }
    for (auto& stream : streams) closeFd(stream.fd);
    {
        std::lock_guard guard(collector->lock);
        collector->done = true;
    }
    collector->finished.notify_all();
}

std::string validTextOrEmpty(std::string bytes) {
    return Unicode::isValidUTF8(bytes) ? std::move(bytes) : std::string();
}

}  // namespace

CommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                  const std::optional<Environment>& environment, const std::optional<std::string>& currentDirectory,
                  const std::optional<std::string>& standardInput, double timeout, const Grace& grace) {
    Process::Options options{.executable = executable,
                             .arguments = arguments,
                             .environment = environment ? *environment : Shell::environment(),
                             .currentDirectory = currentDirectory,
                             .input = Process::Input::pipe,
                             .ownProcessGroup = false,
                             .outputPipeBytes = std::nullopt,
                             .ownSession = false,
                             .errorFile = std::nullopt};
    auto started = Process::start(options);
    if (auto* error = std::get_if<int>(&started)) {
        CommandResult failed;
        failed.launchError = cannotRun(executable, *error);
        return failed;
    }
    Process& process = std::get<Process>(started);

    auto collector = std::make_shared<Collector>();
    if (!makePipe(collector->cancel)) {
        // Without a way to stop the reader early it could wait on a lingering grandchild for ever.
        process.signal(SIGKILL);
        CommandResult failed;
        failed.launchError = cannotRun(executable, errno);
        return failed;
    }
    const int outputFd = process.releaseOutput();
    const int errorFd = process.releaseError();
    std::thread reader;
    try {
        reader = std::thread(collect, outputFd, errorFd, collector);
    } catch (const std::system_error& failure) {
        // Out of threads: nothing would drain the pipes, so the child is not left to run.
        ::close(outputFd);
        ::close(errorFd);
        process.signal(SIGKILL);
        CommandResult failed;
        failed.launchError = cannotRun(executable, failure.code().value());
        return failed;
    }

    if (standardInput) writeIgnoringPipeSignal(process.inputFd(), *standardInput);
    process.closeInput();

    CommandResult result;
    result.timedOut = !process.waitUntil(deadlineAfter(Clock::now(), Seconds(timeout)));
    if (result.timedOut) process.stop(grace);

    {
        std::unique_lock guard(collector->lock);
        collector->finished.wait_until(guard, deadlineAfter(Clock::now(), grace.forOutput),
                                       [&] { return collector->done; });
    }
    // A reader still waiting (on a grandchild that holds the pipe) stops now; its stream stays empty.
    char byte = 1;
    while (::write(collector->cancel[1], &byte, 1) < 0 && errno == EINTR) {
    }
    reader.join();

    result.stdout = validTextOrEmpty(collector->output.get());
    result.stderr = validTextOrEmpty(collector->error.get());
    result.status = process.status().value_or(-1);
    return result;
}

}  // namespace Shell
}  // namespace quillory
