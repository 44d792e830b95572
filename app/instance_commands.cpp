#include "app/instance_commands.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_delegate.h"
#include "app/instance/command_line.h"
#include "app/text/strings.h"
#include "app/text/visible_text.h"
#include "app/ui/status_item_controller.h"

namespace quillory {

namespace {

struct OutcomeWord {
    std::string_view word;
    ApprovalOutcome outcome;
    std::string_view done;  // what `quillory answer` says became of the request
};

constexpr std::array<OutcomeWord, 4> kOutcomes = {{
    {"once", ApprovalOutcome::once, "allowed once"},
    {"hour", ApprovalOutcome::hour, "allowed for an hour (`quillory revoke-grants` ends it early)"},
    {"always", ApprovalOutcome::always, "always allowed (its rule goes on your allow list: `quillory allow list`)"},
    {"deny", ApprovalOutcome::deny, "denied"},
}};

// The user's two lists of rules, by the command that edits each.
struct RuleList {
    std::string_view command;
    std::string_view name;
    std::vector<std::string> PolicyState::*rules;
};

constexpr std::array<RuleList, 2> kRuleLists = {{
    {"allow", "allow list", &PolicyState::allow},
    {"deny", "deny list", &PolicyState::deny},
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

// `quillory pending` keeps a request to a few short lines; `quillory show` prints it whole.
constexpr std::size_t kListedName = 64;
constexpr std::size_t kListedSubject = 400;
constexpr std::size_t kListedValue = 200;
constexpr std::size_t kShownField = 100'000;
// What one reply may print: its line on the wire stays within InstanceWire::kMaxReplyLine even
// when escaping for JSON doubles every byte.
constexpr std::size_t kPrintedBytes = 400'000;

// text on one line in its visible form; cut at limit, saying how much was left out and how to
// see all of it.
std::string listed(std::string_view value, std::size_t limit, std::uint64_t ticket) {
    const VisibleCut cut = visibleCut(value, TextForm::oneLine, limit);
    if (cut.more == 0) return cut.shown;
    return cut.shown + " " + cutNote(cut.more) + " — " +
           Strings::format(Strings::shared().s("text.showWhole"), {std::to_string(ticket)});
}

std::string shown(std::string_view value) { return visibleClip(value, TextForm::oneLine, kShownField); }

// A name in a listing: one line, shortened when long.
std::string listedName(std::string_view name) { return visibleClip(name, TextForm::oneLine, kListedName); }

QJsonArray agentsJSON(const StatusItemController::Model& model) {
    QJsonArray agents;
    for (const AuthorizedAgent& agent : model.agents) {
        QJsonObject entry{{"id", text(agent.id)}, {"name", text(agent.name)}, {"online", model.online.contains(agent.id)}};
        if (agent.lastCommand) entry.insert("lastCommand", text(*agent.lastCommand));
        if (agent.lastCommandAt) entry.insert("lastCommandAt", *agent.lastCommandAt);
        agents.append(entry);
    }
    return agents;
}

// "ID  name  online", then what it last ran, if anything; every part in its visible form.
std::string agentLine(const AuthorizedAgent& agent, bool online) {
    std::string line = shown(agent.id) + "  " + listedName(StatusItemController::displayName(agent)) + "  " +
                       (online ? "online" : "offline");
    if (agent.lastCommand) line += "  last: " + visibleClip(*agent.lastCommand, TextForm::oneLine, kListedValue);
    return line + "\n";
}

bool isRisky(const ApprovalRequest& request, const std::string& name) {
    return std::find(request.riskyNames.begin(), request.riskyNames.end(), name) != request.riskyNames.end();
}

// "Label: value", the label in the user's language.
std::string field(std::string_view key, const std::string& value) { return Strings::shared().labelled(key, value); }

// One environment entry, a risky one marked at its start and warned of at its end.
std::string envEntry(const ApprovalRequest& request, const std::string& name, const std::string& value) {
    if (!isRisky(request, name)) return value;
    return "⚠ " + value + "  (" + Strings::shared().s("approve.risky") + ")";
}

// The lines of what a command runs with, each already in its visible form.
std::vector<std::string> contextLines(const ApprovalRequest& request,
                                      const std::function<std::string(std::string_view)>& visible) {
    std::vector<std::string> lines;
    if (request.cwd && !request.cwd->empty()) lines.push_back(field("approve.cwd", visible(*request.cwd)));
    if (request.shell) lines.push_back(field("approve.shell", visible(*request.shell)));
    for (const auto& [name, value] : request.env)
        lines.push_back(field("approve.env", envEntry(request, name, visible(name) + "=" + visible(value))));
    if (request.fromIP && !request.fromIP->empty()) lines.push_back(field("approve.from", visible(*request.fromIP)));
    return lines;
}

// out, or its first kPrintedBytes and how much more there was: never cut silently.
std::string withinReply(std::string out) {
    if (out.size() <= kPrintedBytes) return out;
    std::size_t end = kPrintedBytes;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    const std::size_t more = visibleLength(std::string_view(out).substr(end));
    out.resize(end);
    return out + "\n" + cutNote(more) + "\n";
}

}  // namespace

InstanceReply InstanceCommands::run(const InstanceRequest& request) {
    const std::string& command = request.command;
    if (command == CommandLine::kOpen) return open();
    if (command == "pair") return pair();
    if (command == "status") return status(!request.args.empty());
    if (command == "agents") return agents(!request.args.empty());
    if (command == "revoke") return revoke(request.args.at(0));
    if (command == "pause") return pause(true);
    if (command == "resume") return pause(false);
    if (command == "mode") return request.args.empty() ? currentMode() : mode(request.args.at(0));
    if (command == "pending") return pending();
    if (command == "show") return show(request.args.at(0));
    if (command == "answer") return answer(request.args.at(0), request.args.at(1));
    if (command == "revoke-grants") return revokeGrants();
    if (command == "allow" || command == "deny") return rules(command, request.args);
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
        const QJsonArray agents = agentsJSON(model);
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
        out += "  " + listedName(StatusItemController::displayName(agent)) + " (" + shown(agent.id) + ")" +
               (model.online.contains(agent.id) ? ", online" : "");
        if (agent.lastCommand) out += ", last: " + visibleClip(*agent.lastCommand, TextForm::oneLine, kListedValue);
        out += "\n";
    }
    out += "approvals waiting: " + std::to_string(waiting) + "\n";
    if (delegate_.headless()) out += "display: none (headless)\n";
    return done(withinReply(std::move(out)));
}

InstanceReply InstanceCommands::agents(bool json) {
    const StatusItemController::Model model = delegate_.statusModel();
    if (json) {
        const QJsonObject object{{"agents", agentsJSON(model)}};
        return done(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() + "\n");
    }
    if (model.agents.empty()) return done("no agent is paired; `quillory pair` prints a pairing block for one\n");
    std::string out;
    for (const AuthorizedAgent& agent : model.agents) out += agentLine(agent, model.online.contains(agent.id));
    return done(withinReply(std::move(out)));
}

std::optional<AuthorizedAgent> InstanceCommands::pairedAgent(const std::string& agentId) const {
    for (AuthorizedAgent& agent : delegate_.settings().current().agents) {
        if (agent.id == agentId) return std::move(agent);
    }
    return std::nullopt;
}

InstanceReply InstanceCommands::revoke(const std::string& agentId) {
    const std::optional<AuthorizedAgent> agent = pairedAgent(agentId);
    if (!agent) return failed("no paired agent has the ID " + shown(agentId) + "; see `quillory agents`");
    const std::string named = listedName(StatusItemController::displayName(*agent)) + " (" + shown(agentId) + ")";
    // The same path as the settings window's Revoke.
    delegate_.revoke(agentId);
    if (pairedAgent(agentId)) return failed("could not revoke " + named + "; see the app log");
    return done("revoked " + named + ": it can no longer reach this machine\n");
}

InstanceReply InstanceCommands::pause(bool paused) {
    delegate_.setPaused(paused);
    return done(paused ? "paused: every request is refused until `quillory resume`\n" : "resumed\n");
}

std::string InstanceCommands::modeLine() const {
    const PolicyEngine* policy = delegate_.policy();
    const ApprovalMode mode = policy ? policy->mode() : PolicyState{}.mode;
    const bool paused = policy && policy->paused();
    return "mode: " + std::string(approvalModeText(mode)) + (paused ? ", paused" : "") + "\n";
}

InstanceReply InstanceCommands::currentMode() { return done(modeLine()); }

InstanceReply InstanceCommands::mode(const std::string& name) {
    const std::optional<ApprovalMode> mode = approvalModeFromText(name);
    if (!mode) return failed("unknown mode " + name);
    delegate_.setMode(*mode);
    return done(modeLine());
}

InstanceReply InstanceCommands::pending() {
    if (!delegate_.approvals()) return done();
    std::string out;
    for (const ApprovalPanelController::Waiting& waiting : delegate_.approvals()->pending()) {
        const ApprovalRequest& request = waiting.request;
        const auto visible = [ticket = waiting.ticket](std::size_t limit) {
            return [ticket, limit](std::string_view value) { return listed(value, limit, ticket); };
        };
        out += std::to_string(waiting.ticket) + "  " + visible(kListedName)(request.agentName) + "  " +
               visible(kListedName)(request.method) + "  " +
               visible(kListedSubject)(request.subject.empty() ? request.method : request.subject) + "\n";
        for (const std::string& line : contextLines(request, visible(kListedValue))) out += "     " + line + "\n";
    }
    return done(withinReply(std::move(out)));
}

InstanceReply InstanceCommands::show(const std::string& ticketText) {
    const std::optional<ApprovalPanelController::Waiting> found = waitingRequest(ticketText);
    if (!found) return failed("no request " + ticketText + " is waiting; see `quillory pending`");
    const ApprovalRequest& request = found->request;
    std::string out = "request " + ticketText + "\n";
    out += "agent: " + shown(request.agentName) + " (" + shown(request.agentId) + ")\n";
    out += "method: " + shown(request.method) + "\n";
    // Each line of the subject behind a bar, so that none can pass for a field of its own.
    out += "subject:\n";
    const VisibleCut subject =
        visibleCut(request.subject.empty() ? request.method : request.subject, TextForm::lines, kShownField);
    std::size_t start = 0;
    while (start <= subject.shown.size()) {
        const std::size_t end = std::min(subject.shown.find('\n', start), subject.shown.size());
        out += "  | " + subject.shown.substr(start, end - start) + "\n";
        start = end + 1;
    }
    if (subject.more != 0) out += "  " + cutNote(subject.more) + "\n";
    for (const std::string& line : contextLines(request, shown)) out += line + "\n";
    return done(withinReply(std::move(out)));
}

std::optional<ApprovalPanelController::Waiting> InstanceCommands::waitingRequest(const std::string& ticketText) const {
    std::uint64_t ticket = 0;
    const auto [end, error] = std::from_chars(ticketText.data(), ticketText.data() + ticketText.size(), ticket);
    if (error != std::errc() || end != ticketText.data() + ticketText.size() || !delegate_.approvals())
        return std::nullopt;
    for (ApprovalPanelController::Waiting& waiting : delegate_.approvals()->pending()) {
        if (waiting.ticket == ticket) return std::move(waiting);
    }
    return std::nullopt;
}

InstanceReply InstanceCommands::revokeGrants() {
    if (delegate_.policy()) delegate_.policy()->revokeAllGrants();
    return done("hour grants ended\n");
}

InstanceReply InstanceCommands::answer(const std::string& ticketText, const std::string& outcomeText) {
    const auto outcome = std::find_if(kOutcomes.begin(), kOutcomes.end(),
                                      [&outcomeText](const OutcomeWord& entry) { return entry.word == outcomeText; });
    if (outcome == kOutcomes.end()) return failed("answer needs an ID and one of once, hour, always, deny");
    const std::optional<ApprovalPanelController::Waiting> found = waitingRequest(ticketText);
    if (!found || !delegate_.approvals()->answer(found->ticket, outcome->outcome))
        return failed("no request " + ticketText + " is waiting; see `quillory pending`");
    const ApprovalRequest& request = found->request;
    return done("request " + ticketText + " (" + listedName(request.method) + " from " + listedName(request.agentName) +
                ") " + std::string(outcome->done) + "\n");
}

InstanceReply InstanceCommands::rules(const std::string& command, const std::vector<std::string>& args) {
    const auto list = std::find_if(kRuleLists.begin(), kRuleLists.end(),
                                   [&command](const RuleList& entry) { return entry.command == command; });
    if (list == kRuleLists.end()) return failed("no list of rules is called " + command);
    const std::string name(list->name);
    // What the settings window's Save starts from: the settings as they are now.
    Settings next = delegate_.settings().current();
    std::vector<std::string>& entries = next.policy.*(list->rules);
    const std::string& verb = args.at(0);
    if (verb == "list") {
        std::string out;
        for (const std::string& entry : entries) out += visibleText(entry, TextForm::oneLine) + "\n";
        return done(withinReply(std::move(out)));
    }
    const std::string& rule = args.at(1);
    const std::string shownRule = shown(rule);
    const bool present = std::find(entries.begin(), entries.end(), rule) != entries.end();
    if (verb == "add") {
        if (present) return failed("already on your " + name + ", nothing changed: " + shownRule);
        entries.push_back(rule);
        delegate_.saveSettings(next);
        return done("added to your " + name + ": " + shownRule + "\n");
    }
    if (!present)
        return failed("not on your " + name + ", nothing changed (see `quillory " + command + " list`): " + shownRule);
    std::erase(entries, rule);
    delegate_.saveSettings(next);
    return done("removed from your " + name + ": " + shownRule + "\n");
}

InstanceReply InstanceCommands::quit() {
    // After the reply has gone out: the event loop ends once this handler has returned.
    AppDelegate* delegate = &delegate_;
    QMetaObject::invokeMethod(
        &delegate_, [delegate] { delegate->requestQuit(); }, Qt::QueuedConnection);
    return done("Quillory is stopping\n");
}

}  // namespace quillory
