// quillory-agent: the command line (and MCP server) through which programs on this machine use
// a paired Mac.

#include <QCoreApplication>

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "core/core_dumps.h"
#include "tools/agent/agent_cli.h"

int main(int argc, char** argv) {
    quillory::CoreDumps::disable();  // the agent's private keys live in this memory
    // A reader that goes away (run ... | head) must not kill us halfway through a write.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication application(argc, argv);
    std::ios::sync_with_stdio(false);

    std::vector<std::string> args(argv + 1, argv + argc);
    quillory::AgentCli::Options options;
    options.version = QUILLORY_VERSION;
    quillory::AgentCli cli({std::cin, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1, ::isatty(STDOUT_FILENO) == 1,
                            ::isatty(STDIN_FILENO) == 1},
                           options);
    const int code = cli.run(args);
    std::cout.flush();
    return code;
}
