#include "tools/agent/agent_cli.h"

#include <QObject>
#include <QSaveFile>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/base64url.h"
#include "core/identity.h"
#include "core/terminal_text.h"
#include "tools/agent/agent_store.h"
#include "tools/agent/cli_arguments.h"
#include "tools/agent/event_wait.h"
#include "tools/agent/mac_connection.h"
#include "tools/agent/mac_files.h"
#include "tools/agent/mac_pairing.h"
#include "tools/agent/mcp_server.h"
#include "tools/agent/shell_words.h"
#include "tools/agent/transfer_progress.h"

namespace quillory {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProgram = "quillory-agent";
constexpr std::string_view kStandardStream = "-";
// The run method's own default time limit, in seconds.
constexpr double kDefaultRunSeconds = 600;
// How long the mcp command waits between looks at its input; it waits again until the input ends.
constexpr auto kIdleWait = 24h;

// Options every command takes.
const std::vector<CliOption> kGlobalOptions = {
    {"mac", true},
    {"json", false},
    {"plain", false},
    {"help", false},
};

// Text from the Mac or the relay, on one line, with nothing in it that a terminal would act on.
std::string shown(std::string_view text) { return terminalText(text, TerminalLines::escaped); }

std::string readAll(std::istream& in) { return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}; }

// A pairing block is a few hundred bytes; whatever follows this much is not read.
constexpr std::size_t kMaxPairingInput = 64 * 1024;

std::string readAtMost(std::istream& in, std::size_t limit) {
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

JSONValue object(JSONValue::Object members) { return JSONValue(std::move(members)); }

std::string lastPathPart(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<double> number(const std::string& text) {
    try {
        std::size_t used = 0;
        const double value = std::stod(text, &used);
        if (used == text.size()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<std::int64_t> integer(const std::string& text) {
    const std::optional<double> value = number(text);
    if (!value || *value != static_cast<double>(static_cast<std::int64_t>(*value))) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

// Writes a local file whole: into a temporary file that replaces the target only at commit.
class LocalFile {
public:
    explicit LocalFile(const std::string& path) : toStdout_(path == kStandardStream), file_(QString::fromStdString(path)) {}

    bool open() { return toStdout_ || file_.open(QIODevice::WriteOnly); }
    bool write(std::string_view bytes, std::ostream& out) {
        if (toStdout_) return static_cast<bool>(out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())));
        return file_.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
    }
    bool commit(std::ostream& out) { return toStdout_ ? static_cast<bool>(out.flush()) : file_.commit(); }
    std::string problem() const { return file_.errorString().toStdString(); }

private:
    bool toStdout_;
    QSaveFile file_;
};

}  // namespace

struct AgentCli::Command {
    std::string_view name;
    std::string_view synopsis;
    std::string_view description;
    std::vector<CliOption> options;
    Handler handler;
};

// The Mac that --mac names, reached on the first request and kept for the next ones.
class AgentCli::PairedMacs : public MacCaller {
public:
    PairedMacs(AgentStore& store, std::optional<std::string> selector, MacConnection::Options options)
        : store_(store), selector_(std::move(selector)), options_(options) {}

    using MacCaller::call;
    using MacCaller::finish;
    CallResult call(const std::string& method, const JSONValue& params, const ReplyHandler& onReply,
                    std::chrono::milliseconds limit) override {
        if (std::optional<AgentError> error = connect()) return *error;
        return connection_->call(method, params, onReply, limit);
    }
    std::variant<RequestId, AgentError> start(const std::string& method, const JSONValue& params,
                                              const ReplyHandler& onReply) override {
        if (std::optional<AgentError> error = connect()) return *error;
        return connection_->start(method, params, onReply);
    }
    CallResult finish(const RequestId& id, std::chrono::milliseconds limit) override {
        return connection_ ? connection_->finish(id, limit) : CallResult(unknownRequest(id));
    }
    void abandon(const RequestId& id) override {
        if (connection_) connection_->abandon(id);
    }

private:
    std::optional<AgentError> connect() {
        if (connection_) return std::nullopt;
        auto selected = store_.select(selector_);
        if (auto* error = std::get_if<AgentError>(&selected)) return *error;
        identity_ = store_.identity();
        if (!identity_) {
            return AgentError{AgentFailure::notPaired,
                              "this agent has no keys in " + store_.directory().string() + "; pair again"};
        }
        connection_ = std::make_unique<MacConnection>(store_, *identity_, std::get<PairedMac>(selected), options_);
        return std::nullopt;
    }

    AgentStore& store_;
    std::optional<std::string> selector_;
    MacConnection::Options options_;
    std::unique_ptr<Identity> identity_;
    std::unique_ptr<MacConnection> connection_;
};

const std::vector<AgentCli::Command>& AgentCli::commands() {
    static const std::vector<Command> table = {
        {"pair", "pair [--name NAME] [--plain] \"PAIRING BLOCK OR CODE\"|-",
         "Pairs with the computer whose pairing code is in the text (the whole block Quillory copied is fine;\n"
         "\"-\" or nothing reads it from standard input: quillory pair | quillory-agent pair -). Checks the\n"
         "relay's key against the code, presents the one-time token and keeps the computer. --name sets the\n"
         "name the computer shows for this agent.",
         {{"name", true}},
         &AgentCli::pair},
        {"call", "call METHOD [JSON-PARAMS]",
         "Sends one request and prints every reply as one JSON line (stream chunks, then the response\n"
         "or the failure).",
         {},
         &AgentCli::call},
        {"run", "run [--cwd DIR] [--timeout S] [--env NAME=VALUE]... [--shell bash] -- COMMAND...",
         "Runs a command on the computer, streaming its standard output and error to ours, and exits with\n"
         "its exit code (124 when it timed out). One word after -- is a command line as given (run --\n"
         "'ls | wc -l'); several are each quoted for the shell and joined.",
         {{"cwd", true}, {"timeout", true}, {"env", true}, {"shell", true}},
         &AgentCli::runCommand},
        {"ls", "ls [--depth N] PATH", "Lists a folder on the computer (type, size, name).", {{"depth", true}}, &AgentCli::list},
        {"get", "get REMOTE [LOCAL]",
         "Copies a file from the computer (LOCAL: the same name here; \"-\" for standard output). The local\n"
         "file appears only once it is complete.",
         {},
         &AgentCli::get},
        {"put", "put LOCAL REMOTE",
         "Copies a file to the computer (LOCAL \"-\": standard input), in pieces when it is large; complete\n"
         "only when the last piece was written.",
         {},
         &AgentCli::put},
        {"shot", "shot [--display N] [--format png|jpg] [--scale X] FILE", "Saves a screenshot of a display of the computer.",
         {{"display", true}, {"format", true}, {"scale", true}},
         &AgentCli::shot},
        {"clip", "clip [--set TEXT|-]", "Prints the text on the computer's clipboard, or puts TEXT (or standard input) there.",
         {{"set", true}},
         &AgentCli::clip},
        {"open", "open TARGET", "Opens a file, folder or URL on the computer with its default application.", {}, &AgentCli::open},
        {"info", "info", "Describes the computer (system, user, tools).", {}, &AgentCli::info},
        {"macs", "macs", "Lists the paired computers.", {}, &AgentCli::macs},
        {"unpair", "unpair [--mac NAME|ID]",
         "Forgets a computer here. The computer lists this agent until its user revokes it there.",
         {},
         &AgentCli::unpair},
        {"mcp", "mcp",
         "Serves the computer's methods as Model Context Protocol tools on standard input and output\n"
         "(JSON-RPC 2.0, one message per line) until the input ends.",
         {},
         &AgentCli::mcp},
        {"session", "session",
         "Reads commands from standard input, one per line (words split at white space, no quoting),\n"
         "and runs them one after another over one connection to the computer. After each it prints \"done\n"
         "EXIT MICROSECONDS\" on standard error: for scripts that make many requests, and for timing them.\n"
         "--mac and --plain of the first line that reaches the computer hold for the whole session.",
         {},
         &AgentCli::session},
        {"help", "help [COMMAND]", "Shows what a command does.", {}, &AgentCli::help},
    };
    return table;
}

AgentCli::AgentCli(Io io, Options options)
    : io_(io),
      options_(std::move(options)),
      store_(std::make_unique<AgentStore>(options_.directory.empty() ? AgentStore::defaultDirectory() : options_.directory)) {}

AgentCli::~AgentCli() = default;

int AgentCli::run(const std::vector<std::string>& words) {
    CliArguments args;
    const std::span<const std::string> all(words);
    auto leading = args.read(all, kGlobalOptions, true);
    if (auto* problem = std::get_if<std::string>(&leading)) return fail({AgentFailure::usage, *problem});
    const std::size_t commandAt = std::get<std::size_t>(leading);
    if (commandAt >= words.size()) {
        printHelp(nullptr);
        return args.flag("help") ? 0 : exitCodeFor(AgentFailure::usage);
    }
    args.command = words[commandAt];
    const auto& table = commands();
    const auto found = std::find_if(table.begin(), table.end(), [&args](const Command& c) { return c.name == args.command; });
    if (found == table.end()) return fail({AgentFailure::usage, "unknown command \"" + args.command + "\"; see " + std::string(kProgram) + " --help"});

    std::vector<CliOption> options = kGlobalOptions;
    options.insert(options.end(), found->options.begin(), found->options.end());
    auto rest = args.read(all.subspan(commandAt + 1), options, false);
    if (auto* problem = std::get_if<std::string>(&rest)) return usage(*found, *problem);
    if (args.flag("help")) {
        printHelp(&*found);
        return 0;
    }
    // A session keeps the Mac of its first command, and with it the connection.
    if (!macs_) {
        macs_ = std::make_unique<PairedMacs>(*store_, args.value("mac"),
                                             MacConnection::Options{args.flag("plain"), options_.openLimit});
    }
    return (this->*found->handler)(*found, args);
}

// ---- output ----

// JSON for standard output: exact into a file or pipe; on a terminal the controls that could
// drive it are written as \u escapes, which read as the same JSON.
std::string AgentCli::terminalSafe(std::string json) const { return io_.outIsTerminal ? terminalJSON(json) : json; }

std::string AgentCli::jsonText(const JSONValue& value) const { return terminalSafe(CanonicalJSON::string(value)); }

// ---- the commands ----

int AgentCli::pair(const Command&, CliArguments& args) {
    std::string text;
    for (const std::string& word : args.positional) text += (text.empty() ? "" : " ") + word;
    // `quillory pair | quillory-agent pair -`: the one-time code is then in no process's arguments.
    const bool fromInput = text.empty() || text == kStandardStream;
    if (fromInput) {
        if (io_.inIsTerminal) io_.err << "Paste the pairing block or code, then press Ctrl-D:\n";
        text = readAtMost(io_.in, kMaxPairingInput);
    }
    auto code = MacPairing::findCode(text, fromInput ? "on standard input" : "in the text given");
    if (auto* error = std::get_if<AgentError>(&code)) return fail(*error);
    MacPairing::Options options;
    options.agentName = args.value("name");
    options.plainAllowed = args.flag("plain");
    options.openLimit = options_.openLimit;
    options.log = [this](const std::string& line) { io_.err << kProgram << ": " << line << '\n'; };
    auto paired = MacPairing::pair(*store_, std::get<PairingCode>(code), options);
    if (auto* error = std::get_if<AgentError>(&paired)) return fail(*error);
    const PairedMac& mac = std::get<PairedMac>(paired);
    if (args.flag("json")) {
        io_.out << jsonText(object({{"mac", mac.toJSON()}})) << '\n';
    } else {
        io_.out << "Paired with \"" << shown(mac.name) << "\" (" << shown(mac.id) << ") through the relay at "
                << shown(mac.relay) << " ("
                << transportScheme(mac.transport.value_or(RelayTransport::secure)) << ").\n";
    }
    return 0;
}

int AgentCli::call(const Command& command, CliArguments& args) {
    if (args.positional.empty() || args.positional.size() > 2) return usage(command, "give a method and at most one JSON text");
    JSONValue params = JSONValue(JSONValue::Object{});
    if (args.positional.size() == 2) {
        std::optional<JSONValue> parsed = JSONValue::parse(args.positional[1]);
        if (!parsed) return fail({AgentFailure::data, "the parameters are not JSON: " + args.positional[1]});
        params = std::move(*parsed);
    }
    const auto print = [this](const RPCOutbound& reply) { io_.out << terminalSafe(reply.encoded()) << '\n' << std::flush; };
    CallResult result = mac().call(args.positional[0], params, print, MacCaller::kDefaultLimit);
    if (auto* error = std::get_if<AgentError>(&result)) return fail(*error);
    return 0;
}

int AgentCli::runCommand(const Command& command, CliArguments& args) {
    if (args.positional.empty()) return usage(command, "give the command after --");
    JSONValue::Object params{{"cmd", JSONValue(ShellWords::commandLine(args.positional))}};
    double seconds = kDefaultRunSeconds;
    if (std::optional<std::string> timeout = args.value("timeout")) {
        const std::optional<double> value = number(*timeout);
        if (!value || *value <= 0) return usage(command, "--timeout needs a number of seconds");
        seconds = *value;
        params.emplace("timeout", JSONValue(seconds));
    }
    if (std::optional<std::string> cwd = args.value("cwd")) params.emplace("cwd", JSONValue(*cwd));
    if (std::optional<std::string> shell = args.value("shell")) params.emplace("shell", JSONValue(*shell));
    JSONValue::Object env;
    for (const std::string& pair : args.all("env")) {
        const std::size_t equals = pair.find('=');
        if (equals == std::string::npos || equals == 0) return usage(command, "--env needs NAME=VALUE");
        env.insert_or_assign(pair.substr(0, equals), JSONValue(pair.substr(equals + 1)));
    }
    if (!env.empty()) params.emplace("env", JSONValue(std::move(env)));

    // The command's output is passed as it comes, to a terminal too: it is what the user asked to
    // see (colours and progress lines included), as ssh passes it, and byte for byte when it goes
    // to a file or a pipe. Only the agent's own messages about the run escape what the Mac sent.
    const auto stream = [this](const RPCOutbound& reply) {
        const auto* chunk = std::get_if<RPCOutbound::Stream>(&reply.value());
        if (chunk == nullptr) return;
        if (const JSONValue* text = chunk->body["o"]; text && text->stringPointer()) io_.out << *text->stringPointer() << std::flush;
        if (const JSONValue* text = chunk->body["e"]; text && text->stringPointer()) io_.err << *text->stringPointer() << std::flush;
    };
    // The command's own limit, and time for an approval on top.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)) +
                       MacCaller::kDefaultLimit;
    CallResult result = mac().call("run", JSONValue(std::move(params)), stream, limit);
    if (auto* error = std::get_if<AgentError>(&result)) return fail(*error);
    const JSONValue* code = std::get<JSONValue>(result)["code"];
    const std::optional<std::int64_t> status = code ? code->intValue() : std::nullopt;
    if (!status) return fail({AgentFailure::failed, "the computer's answer carries no exit code"});
    return static_cast<int>(*status & 0xff);
}

int AgentCli::list(const Command& command, CliArguments& args) {
    if (args.positional.size() != 1) return usage(command, "give one path");
    JSONValue::Object params{{"path", JSONValue(args.positional[0])}};
    if (std::optional<std::string> depth = args.value("depth")) {
        const std::optional<std::int64_t> levels = integer(*depth);
        if (!levels) return usage(command, "--depth needs a whole number");
        params.emplace("depth", JSONValue::integer(*levels));
    }
    CallResult result = mac().call("fs.ls", JSONValue(std::move(params)));
    if (auto* error = std::get_if<AgentError>(&result)) return fail(*error);
    const JSONValue* entries = std::get<JSONValue>(result)["entries"];
    if (args.flag("json")) {
        io_.out << jsonText(entries ? *entries : JSONValue(JSONValue::Array{})) << '\n';
        return 0;
    }
    for (const JSONValue& entry : entries && entries->arrayValue() ? *entries->arrayValue() : JSONValue::Array{}) {
        const auto text = [&entry](std::string_view key) {
            const JSONValue* member = entry[key];
            return member ? member->stringValue().value_or("") : std::string();
        };
        const JSONValue* size = entry["size"];
        const std::string type = shown(text("type"));
        io_.out << type << std::string(type.size() < 5 ? 5 - type.size() : 0, ' ') << ' '
                << (size ? size->intValue().value_or(0) : 0) << '\t' << shown(text("name")) << (type == "dir" ? "/" : "")
                << '\n';
    }
    return 0;
}

int AgentCli::get(const Command& command, CliArguments& args) {
    if (args.positional.empty() || args.positional.size() > 2) return usage(command, "give the remote file and at most one local name");
    const std::string& remote = args.positional[0];
    const std::string local = args.positional.size() == 2 ? args.positional[1] : lastPathPart(remote);
    if (local.empty()) return usage(command, "give a local name: the remote path ends in /");
    LocalFile file(local);
    if (!file.open()) return fail({AgentFailure::cannotWrite, "cannot write " + local + ": " + file.problem()});
    std::uint64_t bytes = 0;
    TransferProgress progress(io_.errIsTerminal ? &io_.err : nullptr);
    const std::optional<AgentError> error = MacFiles::read(
        mac(), remote,
        [this, &file, &bytes](std::string_view piece) {
            bytes += piece.size();
            return file.write(piece, io_.out);
        },
        [&progress](std::uint64_t done, std::optional<std::uint64_t> total) { progress.update(done, total); });
    progress.finish();
    if (error) return fail(*error);
    if (!file.commit(io_.out)) return fail({AgentFailure::cannotWrite, "cannot write " + local + ": " + file.problem()});
    if (args.flag("json")) {
        io_.out << jsonText(object({{"path", JSONValue(local)}, {"bytes", JSONValue::integer(static_cast<std::int64_t>(bytes))}})) << '\n';
    }
    return 0;
}

int AgentCli::put(const Command& command, CliArguments& args) {
    if (args.positional.size() != 2) return usage(command, "give the local file and the remote path");
    const std::string& local = args.positional[0];
    const std::string& remote = args.positional[1];
    std::ifstream file;
    std::optional<std::uint64_t> size;
    if (local != kStandardStream) {
        std::error_code problem;
        if (!std::filesystem::is_regular_file(local, problem)) return fail({AgentFailure::noInput, "no such file: " + local});
        size = std::filesystem::file_size(local, problem);
        file.open(local, std::ios::binary);
        if (!file) return fail({AgentFailure::noInput, "cannot read " + local});
    }
    std::istream& in = local == kStandardStream ? io_.in : file;
    TransferProgress progress(io_.errIsTerminal ? &io_.err : nullptr);
    std::uint64_t written = 0;
    const std::optional<AgentError> error =
        MacFiles::write(mac(), remote, in, size, [&progress, &written](std::uint64_t done, std::optional<std::uint64_t> total) {
            written = done;
            progress.update(done, total);
        });
    progress.finish();
    if (error) return fail(*error);
    if (args.flag("json")) {
        io_.out << jsonText(object({{"path", JSONValue(remote)}, {"bytes", JSONValue::integer(static_cast<std::int64_t>(written))}})) << '\n';
    }
    return 0;
}

int AgentCli::shot(const Command& command, CliArguments& args) {
    if (args.positional.size() != 1) return usage(command, "give the file to save the screenshot in");
    JSONValue::Object params;
    if (std::optional<std::string> display = args.value("display")) {
        const std::optional<std::int64_t> index = integer(*display);
        if (!index) return usage(command, "--display needs a whole number");
        params.emplace("display", JSONValue::integer(*index));
    }
    if (std::optional<std::string> format = args.value("format")) params.emplace("format", JSONValue(*format));
    if (std::optional<std::string> scale = args.value("scale")) {
        const std::optional<double> value = number(*scale);
        if (!value) return usage(command, "--scale needs a number");
        params.emplace("scale", JSONValue(*value));
    }
    std::string image;
    bool readable = true;
    const auto collect = [&image, &readable](const RPCOutbound& reply) {
        const auto* chunk = std::get_if<RPCOutbound::Stream>(&reply.value());
        const JSONValue* data = chunk ? chunk->body["data"] : nullptr;
        if (data == nullptr || !data->stringPointer()) return;
        const std::optional<Bytes> bytes = Base64URL::decode(*data->stringPointer());
        if (bytes) image.append(bytes->begin(), bytes->end());
        readable = readable && bytes;
    };
    CallResult result = mac().call("screen.shot", JSONValue(std::move(params)), collect, MacCaller::kDefaultLimit);
    if (auto* error = std::get_if<AgentError>(&result)) return fail(*error);
    if (!readable || image.empty()) return fail({AgentFailure::failed, "the computer's screenshot is not readable"});
    const std::string& path = args.positional[0];
    LocalFile file(path);
    if (!file.open() || !file.write(image, io_.out) || !file.commit(io_.out)) {
        return fail({AgentFailure::cannotWrite, "cannot write " + path + ": " + file.problem()});
    }
    const JSONValue& body = std::get<JSONValue>(result);
    const auto dimension = [&body](std::string_view key) {
        const JSONValue* value = body[key];
        return value ? value->intValue().value_or(0) : 0;
    };
    if (args.flag("json")) {
        io_.out << jsonText(object({{"path", JSONValue(path)},
                                                 {"width", JSONValue::integer(dimension("width"))},
                                                 {"height", JSONValue::integer(dimension("height"))},
                                                 {"bytes", JSONValue::integer(static_cast<std::int64_t>(image.size()))}}))
                << '\n';
    } else if (path != kStandardStream) {
        io_.out << path << ": " << dimension("width") << "x" << dimension("height") << ", " << image.size() << " bytes\n";
    }
    return 0;
}

int AgentCli::clip(const Command& command, CliArguments& args) {
    if (!args.positional.empty()) return usage(command, "clip takes no words; use --set TEXT");
    if (std::optional<std::string> text = args.value("set")) {
        if (*text == kStandardStream) text = readAll(io_.in);
        CallResult result = mac().call("clip.set", object({{"text", JSONValue(*text)}}));
        if (auto* error = std::get_if<AgentError>(&result)) return fail(*error);
        return 0;
    }
    CallResult result = mac().call("clip.get", object({}));
    if (auto* error = std::get_if<AgentError>(&result)) return fail(*error);
    const JSONValue* text = std::get<JSONValue>(result)["text"];
    const std::string clipboard = text ? text->stringValue().value_or("") : "";
    if (args.flag("json")) {
        io_.out << jsonText(object({{"text", JSONValue(clipboard)}})) << '\n';
    } else if (io_.outIsTerminal) {
        // Text someone copied on the Mac (from a web page, say) could drive the terminal; to a
        // file or a pipe it goes exact.
        io_.out << terminalText(clipboard, TerminalLines::kept);
    } else {
        io_.out << clipboard;
    }
    return 0;
}

int AgentCli::open(const Command& command, CliArguments& args) {
    if (args.positional.size() != 1) return usage(command, "give one file, folder or URL");
    CallResult result = mac().call("open", object({{"target", JSONValue(args.positional[0])}}));
    if (auto* error = std::get_if<AgentError>(&result)) return fail(*error);
    return 0;
}

int AgentCli::info(const Command& command, CliArguments& args) {
    if (!args.positional.empty()) return usage(command, "info takes no words");
    CallResult result = mac().call("sys.info", object({}));
    if (auto* error = std::get_if<AgentError>(&result)) return fail(*error);
    const JSONValue& body = std::get<JSONValue>(result);
    if (args.flag("json") || !body.objectValue()) {
        io_.out << jsonText(body) << '\n';
        return 0;
    }
    for (const auto& [key, value] : *body.objectValue()) {
        io_.out << shown(key) << ": " << shown(value.stringPointer() ? *value.stringPointer() : CanonicalJSON::string(value))
                << '\n';
    }
    return 0;
}

int AgentCli::macs(const Command&, CliArguments& args) {
    const std::vector<PairedMac> all = store_->macs();
    if (args.flag("json")) {
        JSONValue::Array list;
        for (const PairedMac& mac : all) list.push_back(mac.toJSON());
        io_.out << jsonText(JSONValue(std::move(list))) << '\n';
        return 0;
    }
    if (all.empty()) io_.err << "No computer is paired yet.\n";
    for (const PairedMac& mac : all) {
        io_.out << shown(mac.name) << '\t' << shown(mac.id) << '\t' << shown(mac.relay)
                << (mac.transport ? " (" + std::string(transportScheme(*mac.transport)) + ")" : std::string())
                << (mac.revoked ? "\trevoked" : "") << '\n';
    }
    return 0;
}

int AgentCli::unpair(const Command& command, CliArguments& args) {
    if (!args.positional.empty()) return usage(command, "choose the computer with --mac NAME|ID");
    auto selected = store_->select(args.value("mac"));
    if (auto* error = std::get_if<AgentError>(&selected)) return fail(*error);
    const PairedMac& mac = std::get<PairedMac>(selected);
    if (!store_->forget(mac.id)) return fail({AgentFailure::cannotWrite, "cannot write " + store_->directory().string()});
    if (args.flag("json")) {
        io_.out << jsonText(object({{"forgot", mac.toJSON()}})) << '\n';
    } else {
        io_.out << "Forgot \"" << shown(mac.name) << "\" (" << shown(mac.id)
                << "). It lists this agent until its user revokes it.\n";
    }
    return 0;
}

// Standard input is read on a thread of its own, so the event loop stays free for the relay;
// each line is handed to the server on this thread.
int AgentCli::mcp(const Command& command, CliArguments& args) {
    if (!args.positional.empty()) return usage(command, "mcp takes no words");
    McpServer server(mac(), [this](const std::string& line) { io_.out << line << '\n' << std::flush; }, options_.version);
    QObject context;
    std::atomic<bool> ended = false;
    std::thread reader([this, &context, &server, &ended] {
        std::string line;
        while (std::getline(io_.in, line)) {
            QMetaObject::invokeMethod(&context, [&server, line] { server.receive(line); }, Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(&context, [&ended] { ended = true; }, Qt::QueuedConnection);
    });
    while (!waitUntil([&ended, &server] { return ended && server.idle(); }, kIdleWait)) {
    }
    reader.join();
    return 0;
}

int AgentCli::session(const Command& command, CliArguments& args) {
    if (!args.positional.empty()) return usage(command, "session takes no words; it reads commands from standard input");
    if (inSession_) return usage(command, "a session cannot start another one");
    inSession_ = true;
    std::string line;
    while (std::getline(io_.in, line)) {
        std::istringstream split(line);
        std::vector<std::string> words{std::istream_iterator<std::string>(split), std::istream_iterator<std::string>()};
        if (words.empty()) continue;
        const auto start = std::chrono::steady_clock::now();
        const int code = run(words);
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        io_.out << std::flush;
        io_.err << "done " << code << ' ' << took.count() << '\n' << std::flush;
    }
    inSession_ = false;
    return 0;
}

int AgentCli::help(const Command&, CliArguments& args) {
    if (args.positional.empty()) {
        printHelp(nullptr);
        return 0;
    }
    const auto& table = commands();
    const auto found = std::find_if(table.begin(), table.end(), [&args](const Command& c) { return c.name == args.positional[0]; });
    if (found == table.end()) return fail({AgentFailure::usage, "unknown command \"" + args.positional[0] + "\""});
    printHelp(&*found);
    return 0;
}

// ---- helpers ----

MacCaller& AgentCli::mac() { return *macs_; }

int AgentCli::fail(const AgentError& error) {
    // The message may carry the computer's or the relay's words: nothing in them reaches the
    // terminal as a control, though a message keeps its own lines (a list of computers).
    io_.err << kProgram << ": " << terminalText(error.message, TerminalLines::kept) << '\n' << std::flush;
    return error.exitCode();
}

int AgentCli::usage(const Command& command, const std::string& problem) {
    io_.err << kProgram << " " << command.name << ": " << problem << "\nusage: " << kProgram << " " << command.synopsis
            << '\n';
    return exitCodeFor(AgentFailure::usage);
}

void AgentCli::printHelp(const Command* command) {
    if (command != nullptr) {
        io_.out << "usage: " << kProgram << " [--mac NAME|ID] [--json] [--plain] " << command->synopsis << "\n\n"
                << command->description << '\n';
        return;
    }
    io_.out << "usage: " << kProgram << " [--mac NAME|ID] [--json] [--plain] COMMAND [ARGS]\n\n"
            << "Gives this machine's programs and AI agents hands on a paired computer running Quillory.\n\nCommands:\n";
    for (const Command& entry : commands()) io_.out << "  " << entry.synopsis << '\n';
    io_.out << "\nOptions for every command:\n"
               "  --mac NAME|ID  the paired computer to use (needed when several are paired)\n"
               "  --json         output for programs, one JSON text\n"
               "  --plain        allow ws:// (unencrypted) to a relay that is not on this machine\n"
               "  --help, -h     what a command does\n\n"
               "Exit codes: the command's own for run; otherwise 0, or 64 usage, 65 unusable input, 66 not\n"
               "found, 69 relay or computer unreachable, 73 cannot write, 75 timed out, 76 relay not trusted,\n"
               "77 refused or revoked, 78 not paired, 1 other failures on the computer.\n";
}

}  // namespace quillory
