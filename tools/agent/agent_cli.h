#pragma once
// The quillory-agent command line: the command table, option parsing, each command's work and
// its output (text for people, --json for programs), and the exit code.
//
// Text that came from the other end (names, errors, a machine's description) is written with its
// controls escaped (terminalText), for people and for files alike; --json output is exact JSON.
// A command's own output in run, and a file's bytes in get, pass unchanged.
//
// Commands run on the thread's Qt event loop (a QCoreApplication must exist) and wait on it, so
// a test can run them in its own process next to a relay and a Mac.

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/agent/agent_error.h"
#include "tools/agent/relay_connection.h"

namespace quillory {

class AgentStore;
class Identity;
class MacCaller;
struct CliArguments;

class AgentCli {
public:
    struct Io {
        std::istream& in;
        std::ostream& out;
        std::ostream& err;
        bool errIsTerminal = false;  // progress lines only then
        bool outIsTerminal = false;  // the clipboard's text is shown with its controls escaped then
        bool inIsTerminal = false;   // `pair -` then says what it waits for
    };
    struct Options {
        std::filesystem::path directory;  // the agent's folder; AgentStore::defaultDirectory() when empty
        std::chrono::milliseconds openLimit = RelayConnection::kOpenLimit;
        std::string version = "0";
    };

    AgentCli(Io io, Options options);
    ~AgentCli();
    AgentCli(const AgentCli&) = delete;
    AgentCli& operator=(const AgentCli&) = delete;

    // args without the program name; the process's exit code.
    int run(const std::vector<std::string>& args);

private:
    class PairedMacs;
    struct Command;
    using Handler = int (AgentCli::*)(const Command&, CliArguments&);
    static const std::vector<Command>& commands();

    std::string terminalSafe(std::string json) const;
    std::string jsonText(const JSONValue& value) const;

    int pair(const Command& command, CliArguments& args);
    int call(const Command& command, CliArguments& args);
    int runCommand(const Command& command, CliArguments& args);
    int list(const Command& command, CliArguments& args);
    int get(const Command& command, CliArguments& args);
    int put(const Command& command, CliArguments& args);
    int shot(const Command& command, CliArguments& args);
    int clip(const Command& command, CliArguments& args);
    int open(const Command& command, CliArguments& args);
    int info(const Command& command, CliArguments& args);
    int macs(const Command& command, CliArguments& args);
    int unpair(const Command& command, CliArguments& args);
    int mcp(const Command& command, CliArguments& args);
    int session(const Command& command, CliArguments& args);
    int help(const Command& command, CliArguments& args);

    int fail(const AgentError& error);
    int usage(const Command& command, const std::string& problem);
    void printHelp(const Command* command);
    MacCaller& mac();

    Io io_;
    Options options_;
    std::unique_ptr<AgentStore> store_;
    std::unique_ptr<PairedMacs> macs_;
    bool inSession_ = false;
};

}  // namespace quillory
