#pragma once
// Starting child processes: the environment every child receives, tilde expansion of agent
// paths, a synchronous runner for auxiliary programs (`Shell::run`) and the lower-level
// `Shell::Process` that the streaming "run" method drives itself.
//
// Plain POSIX (posix_spawn, pipes, poll, a waiter thread per child), so every call works on any
// thread without an event loop.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
// stdout and stderr are macros of <cstdio>; including it here keeps every use of the members
// below expanded the same way.
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillory {

// The outcome of one Shell::run.
struct CommandResult {
    // Exit status, or the number of the signal that ended the child; -1 when it failed to start
    // or was still running when the runner gave up on it.
    std::int32_t status = -1;
    // Everything the child wrote, as UTF-8; empty when the bytes are not valid UTF-8.
    std::string stdout;
    std::string stderr;
    bool timedOut = false;
    // Set only when the program could not be started.
    std::optional<std::string> launchError;

    // One line for failure messages: the launch error, "timed out", "exit status N", or the
    // last three non-empty lines of standard error joined by " / ".
    std::string complaint() const;

    friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

// One value behind a mutex; shared between the thread that fills it and the one that reads it.
template <typename T>
class LockedBox {
public:
    explicit LockedBox(T initial = T{}) : storage_(std::move(initial)) {}

    T get() const {
        std::lock_guard guard(lock_);
        return storage_;
    }
    void set(T value) {
        std::lock_guard guard(lock_);
        storage_ = std::move(value);
    }

private:
    mutable std::mutex lock_;
    T storage_;
};

namespace Shell {

using Environment = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// The application's environment with PATH = the home-expanded extra tool folders, ":", then the
// inherited PATH (or the system default); then each pair of extra, overriding (PATH included).
Environment environment(const std::optional<Environment>& extra = std::nullopt);

// "~" and "~/..." against the home folder, "~user/..." against that user's; anything else as is.
std::string expandPath(std::string_view path);

// The shell "run" starts commands in: the user's login shell from the password database, when
// it is one whose words the policy reads as it does (sh, bash, zsh, dash, ksh, mksh) and it can
// be run; otherwise bash, else sh. A fish or csh user's commands are read and run as bash's.
std::string commandShell();
// The choice itself: candidate is the password database's entry, runnable tells whether a path
// can be run.
std::string commandShellFor(std::string_view candidate, const std::function<bool(const std::string&)>& runnable);

// Writes all of data to a child's input pipe, ignoring failures; a child that has stopped reading
// does not raise SIGPIPE in this process.
void writeInput(int fd, std::string_view data);

// Everything in a file a child wrote (its standard error file, say), read from the start, as
// text; empty when it is not valid UTF-8.
std::string writtenText(int fd);

// The description of an errno value, as the platform words it.
std::string errorDescription(int error);

// The launch failure of executable as runners report it: "cannot run <executable>: <reason>".
std::string cannotRun(const std::string& executable, int error);

// How long the runner waits at each stage after the time limit or the exit. Tests shorten them.
struct Grace {
    Seconds afterTerminate{3};  // SIGTERM sent, before SIGKILL
    Seconds afterKill{2};       // SIGKILL sent, before giving up on the child
    Seconds forOutput{3};       // child gone (or given up), before giving up on its output
};

// Runs executable (an absolute path, never searched for) with arguments, waits at most timeout
// seconds for it (then terminates it, then kills it) and returns both outputs whole.
// environment, when present, is the child's whole environment; otherwise environment().
// currentDirectory is used unchanged. Blocks the caller; never throws.
CommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                  const std::optional<Environment>& environment = std::nullopt,
                  const std::optional<std::string>& currentDirectory = std::nullopt,
                  const std::optional<std::string>& standardInput = std::nullopt,
                  double timeout = 60, const Grace& grace = {});

// A started child with pipes on its standard output and error. A waiter thread reaps it, so its
// end can be awaited with a deadline or noticed in a poll() loop through exitNotifier().
class Process {
public:
    enum class Input { pipe, nullDevice };
    struct Options {
        std::string executable;
        std::vector<std::string> arguments;
        Environment environment;
        std::optional<std::string> currentDirectory;
        Input input = Input::nullDevice;
        // Puts the child at the head of a process group of its own, so that signal() reaches
        // everything it started as well.
        bool ownProcessGroup = false;
        // Asks for output pipes of this many bytes where the platform allows it, so that a
        // verbose child can run ahead while its output is being processed.
        std::optional<int> outputPipeBytes;
        // Starts the child in a session of its own (and so a group of its own): for a child that
        // may be left running, out of reach of whatever is sent to this process's group.
        bool ownSession = false;
        // Without a value, both outputs go to pipes read through outputFd() and errorFd().
        // With one, no pipe is made: standard output goes to the null device and standard
        // error to this descriptor (the caller keeps it), so a child left running never holds
        // or writes into a pipe of ours.
        std::optional<int> errorFile;
    };

    // The started child, or the errno value that prevented it.
    static std::variant<Process, int> start(const Options& options);

    Process(Process&&) noexcept;
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    // Reading ends of the output pipes (non-blocking, close-on-exec); -1 once released.
    int outputFd() const { return output_; }
    int errorFd() const { return error_; }
    // Writing end of the input pipe with Input::pipe, else -1.
    int inputFd() const { return input_; }
    // Hands a descriptor's ownership to the caller (it stops being closed here).
    int releaseOutput() { return std::exchange(output_, -1); }
    int releaseError() { return std::exchange(error_, -1); }
    void closeInput();

    // Becomes readable once the child has been reaped.
    int exitNotifier() const;
    // The termination status (exit status or signal number) once reaped.
    std::optional<int> status() const;
    // True when the child has been reaped by the deadline.
    bool waitUntil(Clock::time_point deadline) const;

    // Sends sig to the child, or to its whole group when it has one; a no-op once nothing is
    // left to signal.
    void signal(int sig) const;
    // Asks the child to terminate, kills it when it is still there after grace.afterTerminate,
    // then waits at most grace.afterKill for it to be reaped.
    void stop(const Grace& grace) const;

private:
    struct Exit;
    // Waits for the child without reaping it first, so that signal() under the lock can never
    // hit a recycled process id; then reaps it and tells everyone waiting.
    static void awaitExit(pid_t pid, const std::shared_ptr<Exit>& exit);
    Process(pid_t pid, bool ownGroup, int output, int error, int input, std::shared_ptr<Exit> exit);

    pid_t pid_ = -1;
    bool ownGroup_ = false;
    int output_ = -1;
    int error_ = -1;
    int input_ = -1;
    std::shared_ptr<Exit> exit_;
};

}  // namespace Shell
}  // namespace quillory
