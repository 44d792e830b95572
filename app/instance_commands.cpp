#include "app/instance_commands.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "app/app_delegate.h"
#include "app/instance/command_line.h"
#include "core/audit_log.h"

namespace quillory {

namespace {

constexpr std::array<std::pair<std::string_view, ApprovalOutcome>, 4> kOutcomes = {{
    {"once", ApprovalOutcome::once},
    {"hour", ApprovalOutcome::hour},
    {"always", ApprovalOutcome::always},
    {"deny", ApprovalOutcome::deny},
}};

InstanceReply done(std::string out = {}) { return InstanceReply{CommandLine::kOk, std::move(out), {}}; }
InstanceReply failed(std::string err) { return InstanceReply{CommandLine::kFailed, {}, "quillory: " + err + "\n"}; }

// The connection in a word, and what the user needs to know beyond it.
std::pair<std::string, std::string> stateWords(const RelayClient::State& state) {
    if (std::holds_alternative<RelayClient::Online>(state)) return {"online", ""};
    if (std::holds_alternative<RelayClient::Connecting>(state)) return {"connecting", ""};
    if (const auto* retrying = std::get_if<RelayClient::Retrying>(&state))
        return {"retrying", "attempt " + std::to_string(retrying->attempt) + " in about " +
                                std::to_string(retrying->seconds) + " s"};
    if (const auto* failed = std::get_if<RelayClient::Failed>(&state)) return {"failed", failed->reason};
    return {"idle", ""};
}

QString text(const std::string& value) { return QString::fromStdString(value); }

}  // namespace

InstanceReply InstanceCommands::run(const InstanceRequest& request) {
    const std::string& command = request.command;
    if (command == CommandLine::kOpen) return open();
    if (command == "pair") return pair();
    if (command == "status") return status(!request.args.empty());
    if (command == "pause") return pause(true);
    if (command == "resume") return pause(false);
    if (command == "mode") return mode(request.args.at(0));
    if (command == "pending") return pending();
    if (command == "answer") return answer(request.args.at(0), request.args.at(1));
    if (command == "quit") return quit();
    return InstanceReply{CommandLine::kUsage, {}, "quillory: unknown command \"" + command + "\"\n"};
}

InstanceReply InstanceCommands::open() {
    // Without a display a window would be drawn nowhere.
    if (delegate_.headless()) return done("Quillory is running without a display; see `quillory status`.\n");
    delegate_.reopen();
    return done();
}

InstanceReply InstanceCommands::pair() {
    const std::optional<std::string> block = delegate_.pairingBlock();
    if (!block) {
        const auto [state, detail] = stateWords(delegate_.relay() ? delegate_.relay()->currentState()
                                                                  : RelayClient::State{});
        return failed("not online (the relay connection is " + state + (detail.empty() ? "" : ": " + detail) +
                      "); pairing needs the relay, try again once `quillory status` says online");
    }
    return done(*block + "\n");
}

InstanceReply InstanceCommands::status(bool json) {
    const StatusItemController::Model model = delegate_.statusModel();
    const MainWindowController::Model main = delegate_.mainModel();
    const auto [state, detail] = stateWords(model.relayState);
    const std::size_t waiting = delegate_.approvals() ? delegate_.approvals()->pending().size() : 0;
    const std::string mode(approvalModeText(model.mode));
    if (json) {
        QJsonArray agents;
        for (const AuthorizedAgent& agent : model.agents) {
            QJsonObject entry{{"id", text(agent.id)},
                              {"name", text(agent.name)},
                              {"online", model.online.contains(agent.id)}};
            if (agent.lastCommand) entry.insert("lastCommand", text(*agent.lastCommand));
            if (agent.lastCommandAt) entry.insert("lastCommandAt", *agent.lastCommandAt);
            agents.append(entry);
        }
        const QJsonObject object{{"state", text(state)},       {"detail", text(detail)},
                                 {"relay", text(main.relayURL)}, {"macId", text(main.macId)},
                                 {"macName", text(main.macName)}, {"mode", text(mode)},
                                 {"paused", model.paused},       {"headless", delegate_.headless()},
                                 {"agents", agents},             {"pendingApprovals", static_cast<qint64>(waiting)}};
        return done(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() + "\n");
    }
    std::string out = "Quillory: " + state + (detail.empty() ? "" : " (" + detail + ")") + "\n";
    out += "relay: " + main.relayURL + "\n";
    out += "this machine: " + main.macName + " (" + main.macId + ")\n";
    out += "mode: " + mode + (model.paused ? ", paused" : "") + "\n";
    out += "agents: " + std::to_string(model.agents.size()) + "\n";
    for (const AuthorizedAgent& agent : model.agents) {
        out += "  " + agent.name + " (" + agent.id + ")" + (model.online.contains(agent.id) ? ", online" : "");
        if (agent.lastCommand) out += ", last: " + *agent.lastCommand;
        out += "\n";
    }
    out += "approvals waiting: " + std::to_string(waiting) + "\n";
    if (delegate_.headless()) out += "display: none (headless)\n";
    return done(out);
}

InstanceReply InstanceCommands::pause(bool paused) {
    delegate_.setPaused(paused);
    return done(paused ? "paused: every request is refused until `quillory resume`\n" : "resumed\n");
}

InstanceReply InstanceCommands::mode(const std::string& name) {
    const std::optional<ApprovalMode> mode = approvalModeFromText(name);
    if (!mode) return failed("unknown mode " + name);
    delegate_.setMode(*mode);
    return done("mode: " + std::string(approvalModeText(*mode)) + "\n");
}

InstanceReply InstanceCommands::pending() {
    if (!delegate_.approvals()) return done();
    std::string out;
    for (const ApprovalPanelController::Waiting& waiting : delegate_.approvals()->pending()) {
        const ApprovalRequest& request = waiting.request;
        out += std::to_string(waiting.ticket) + "  " + request.agentName + "  " + request.method + "  " +
               AuditLog::clip(request.subject.empty() ? request.method : request.subject);
        if (request.cwd) out += "  (in " + *request.cwd + ")";
        out += "\n";
    }
    return done(out);
}

InstanceReply InstanceCommands::answer(const std::string& ticketText, const std::string& outcomeText) {
    std::uint64_t ticket = 0;
    const auto [end, error] = std::from_chars(ticketText.data(), ticketText.data() + ticketText.size(), ticket);
    const auto outcome = std::find_if(kOutcomes.begin(), kOutcomes.end(),
                                      [&outcomeText](const auto& entry) { return entry.first == outcomeText; });
    if (error != std::errc() || end != ticketText.data() + ticketText.size() || outcome == kOutcomes.end())
        return failed("answer needs an ID and one of once, hour, always, deny");
    if (!delegate_.approvals() || !delegate_.approvals()->answer(ticket, outcome->second))
        return failed("no request " + ticketText + " is waiting; see `quillory pending`");
    return done();
}

InstanceReply InstanceCommands::quit() {
    // After the reply has gone out: the event loop ends once this handler has returned.
    AppDelegate* delegate = &delegate_;
    QMetaObject::invokeMethod(
        &delegate_, [delegate] { delegate->requestQuit(); }, Qt::QueuedConnection);
    return done("Quillory is stopping\n");
}

}  // namespace quillory
