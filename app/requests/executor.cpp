#include "app/requests/executor.h"

#include <array>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

#include "app/methods/clipboard_methods.h"
#include "app/methods/file_methods.h"
#include "app/platform/notifier.h"
#include "app/methods/open_method.h"
#include "app/methods/run_method.h"
#include "app/methods/screen_methods.h"
#include "app/methods/sys_info_method.h"
#include "app/text/strings.h"
#include "core/paths.h"

namespace quillory {

namespace {

constexpr std::string_view kAllowDecision = "allow";
constexpr std::string_view kDenyDecision = "deny";
constexpr std::string_view kTimeoutDecision = "timeout";
constexpr std::string_view kPolicyDenyPrefix = "deny:";
// Requests refused for their parameters before anyone is asked.
constexpr std::string_view kInvalidDecision = "invalid";
// Requests refused because their agent already has its cap in flight.
constexpr std::string_view kBusyDecision = "busy";

// What a method handler gets to work with.
struct MethodCall {
    Executor& executor;
    PolicyEngine& policy;
    const RPCRequest& request;
    const Executor::AgentContext& agent;
    const Emit& send;
    const Methods::FileAccess& files;
};

using Handler = RPCOutbound (*)(const MethodCall&);

RPCOutbound notify(const MethodCall& call) {
    const std::string title = call.request.string("title").value_or(Strings::shared().s("app.name"));
    const std::string body = call.request.string("body").value_or(std::string());
    Notifier::post(title, body);
    return RPCOutbound::ok(call.request.id);
}

RPCOutbound policyGet(const MethodCall& call) {
    return RPCOutbound::response(call.request.id, call.policy.publicSnapshot());
}

RPCOutbound runCommand(const MethodCall& call) { return Methods::runCommand(call.request, call.send); }
RPCOutbound filePut(const MethodCall& call) { return Methods::filePut(call.request, call.files); }
RPCOutbound fileGet(const MethodCall& call) { return Methods::fileGet(call.request, call.files); }
RPCOutbound fileList(const MethodCall& call) { return Methods::fileList(call.request, call.files); }
RPCOutbound systemInfo(const MethodCall& call) { return Methods::systemInfo(call.request); }
RPCOutbound openTarget(const MethodCall& call) { return Methods::openTarget(call.request); }
RPCOutbound clipboardGet(const MethodCall& call) { return Methods::clipboardGet(call.request); }
RPCOutbound clipboardSet(const MethodCall& call) { return Methods::clipboardSet(call.request); }
RPCOutbound screenList(const MethodCall& call) { return Methods::screenList(call.request); }

RPCOutbound screenShot(const MethodCall& call) {
    Methods::ScreenContext context;
    std::weak_ptr<Executor> weak = call.executor.weak_from_this();
    context.showScreenGuidanceOnce = [weak] {
        if (auto executor = weak.lock()) executor->showScreenGuidanceOnce();
    };
    return Methods::screenShot(call.request, call.send, context);
}

// Method names compare exactly, case included.
const std::array<std::pair<std::string_view, Handler>, 12> kMethods{{
    {"sys.info", systemInfo},
    {"run", runCommand},
    {"fs.put", filePut},
    {"fs.get", fileGet},
    {"fs.ls", fileList},
    {"screen.shot", screenShot},
    {"screen.list", screenList},
    {"open", openTarget},
    {"clip.get", clipboardGet},
    {"clip.set", clipboardSet},
    {"notify", notify},
    {"policy.get", policyGet},
}};

// ---- Parameters that reach the system as C strings ----

// A NUL inside such a text cuts it short where it reaches the system: the user would approve
// one text while another runs or is written. Such requests are refused before anyone is asked.
enum class Carries {
    text,       // a string
    path,       // a string naming a file, which must be absolute
    target,     // a URL or a file, which must not be another user's "~name"
    variables,  // an object whose names and string values both become environment entries
};

struct SystemParameter {
    std::string_view method;
    std::string_view name;
    Carries carries;
};

constexpr std::array<SystemParameter, 7> kSystemParameters{{
    {"run", "cmd", Carries::text},
    {"run", "cwd", Carries::text},
    {"run", "env", Carries::variables},
    {"fs.ls", "path", Carries::path},
    {"fs.get", "path", Carries::path},
    {"fs.put", "path", Carries::path},
    {"open", "target", Carries::target},
}};

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string nulMessage(const SystemParameter& parameter) {
    return std::string(parameter.method) + " " + std::string(parameter.name) + " must not contain NUL";
}

// An environment entry is "name=value": an empty name, or one holding "=", reads back as another
// name (or none), and a second entry for the same name may shadow the first.
bool isUsableVariableName(std::string_view name) { return !name.empty() && name.find('=') == std::string_view::npos; }

std::string variableNameMessage(const SystemParameter& parameter) {
    return std::string(parameter.method) + " " + std::string(parameter.name) +
           " names must not be empty or contain \"=\"";
}

// A file path the policy judges must name one file wherever Quillory runs: a relative path
// would depend on Quillory's own working folder, which the user never sees.
bool isRelativePath(const SystemParameter& parameter, std::string_view text) {
    const bool otherHome = text.starts_with('~') && text != "~" && !text.starts_with("~/");
    if (parameter.carries == Carries::target) return otherHome;  // "~user/…": not a path the policy reads
    return parameter.carries == Carries::path && !text.empty() && !text.starts_with('/') && text != "~" &&
           !text.starts_with("~/");
}

std::string relativeMessage(const SystemParameter& parameter) {
    if (parameter.carries == Carries::target) {
        return std::string(parameter.method) + " " + std::string(parameter.name) + " must not start with ~name";
    }
    return std::string(parameter.method) + " " + std::string(parameter.name) + " must be absolute (or start with ~/)";
}

// Why the parameter cannot go to the system; none when it can (or is absent or of another
// kind, which the method itself answers).
std::optional<std::string> unfitParameter(const SystemParameter& parameter, const JSONValue& value) {
    if (parameter.carries != Carries::variables) {
        const std::string* text = value.stringPointer();
        if (text != nullptr && holdsNul(*text)) return nulMessage(parameter);
        if (text != nullptr && isRelativePath(parameter, *text)) return relativeMessage(parameter);
        return std::nullopt;
    }
    const JSONValue::Object* variables = value.objectValue();
    if (variables == nullptr) return std::nullopt;
    for (const auto& [name, member] : *variables) {
        const std::string* text = member.stringPointer();
        if (text == nullptr) continue;  // ignored by the method: never reaches the system
        if (holdsNul(name) || holdsNul(*text)) return nulMessage(parameter);
        if (!isUsableVariableName(name)) return variableNameMessage(parameter);
    }
    return std::nullopt;
}

// The message refusing the request for its parameters; none when they may go to the system.
std::optional<std::string> unfitParameters(const RPCRequest& request) {
    for (const SystemParameter& parameter : kSystemParameters) {
        if (parameter.method != request.method) continue;
        if (const JSONValue* value = request.params[parameter.name]) {
            if (auto problem = unfitParameter(parameter, *value)) return problem;
        }
    }
    return std::nullopt;
}

std::string_view decisionText(ApprovalOutcome outcome) {
    switch (outcome) {
        case ApprovalOutcome::once:
            return "once";
        case ApprovalOutcome::hour:
            return "hour";
        case ApprovalOutcome::always:
            return "always";
        case ApprovalOutcome::deny:
            return kDenyDecision;
        case ApprovalOutcome::timeout:
            return kTimeoutDecision;
    }
    return kDenyDecision;
}

// The audit code of a terminal reply: a response's integer "code" member (a command's exit
// status), a failure's code, otherwise none.
std::optional<std::string> auditCode(const RPCOutbound& reply) {
    // A written reply (a file piece) carries no code; reading its text back would parse it whole.
    if (reply.isWritten()) return std::nullopt;
    if (const auto* failure = std::get_if<RPCOutbound::Failure>(&reply.value())) return failure->code;
    if (const auto* response = std::get_if<RPCOutbound::Response>(&reply.value())) {
        if (const JSONValue* code = response->body["code"]) {
            if (const auto value = code->intValue()) return std::to_string(*value);
        }
    }
    return std::nullopt;
}

std::string summaryOf(const std::string& subject, const RPCRequest& request) {
    return subject.empty() ? request.method : subject;
}

bool isFailure(const RPCOutbound& reply) {
    return !reply.isWritten() && std::holds_alternative<RPCOutbound::Failure>(reply.value());
}

}  // namespace

std::shared_ptr<Executor> Executor::create(PolicyEngine& policy, AuditLog& audit, ApprovalBroker* broker,
                                           Clock clock) {
    return std::shared_ptr<Executor>(new Executor(policy, audit, broker, std::move(clock)));
}

Executor::Executor(PolicyEngine& policy, AuditLog& audit, ApprovalBroker* broker, Clock clock)
    : policy_(policy), audit_(audit), broker_(broker), clock_(std::move(clock)) {}

ApprovalBroker& Executor::broker() { return broker_ != nullptr ? *broker_ : ApprovalPanelController::shared(); }

void Executor::setOnActivity(ActivityCallback callback) {
    std::lock_guard guard(activityLock_);
    onActivity_ = std::move(callback);
}

void Executor::setScreenGuidanceAlert(std::function<void()> alert) {
    screenGuidanceAlert_ = std::move(alert);
}

void Executor::showScreenGuidanceOnce() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    std::weak_ptr<Executor> weak = weak_from_this();
    QMetaObject::invokeMethod(
        app,
        [weak] {
            auto self = weak.lock();
            if (!self || self->screenGuidanceShown) return;
            self->screenGuidanceShown = true;
            if (self->screenGuidanceAlert_) self->screenGuidanceAlert_();
        },
        Qt::QueuedConnection);
}

void Executor::handle(const RPCRequest& request, const AgentContext& agent, Emit send) {
    const std::string subject = PolicyEngine::subject(request.method, request.params);
    const std::string summary = summaryOf(subject, request);
    if (const auto problem = unfitParameters(request)) {
        refuse(request, agent, summary, send, rawValue(RPCErrorCode::badParams), *problem,
               std::string(kInvalidDecision));
        return;
    }
    // Taken in arrival order, before anything is decided; a refusal below ends it unwritten.
    WriteTurn turn = writeTurn(request, agent);
    const Instant now = clock_();
    PolicyRequest facts = PolicyEngine::describe(request.method, request.params, Paths::homeDirectory().string());
    const PolicyDecision decision = policy_.decide(agent.id, facts, now);

    if (const PolicyDecision::Deny* denial = decision.denial()) {
        // A refused path is touched in no way, not even to tidy up.
        transfers_.finished(agent.id, request, false);
        send(RPCOutbound::failure(request.id, denial->code, denial->reason));
        record(request, agent, summary, std::string(kPolicyDenyPrefix) + denial->reason, denial->code, std::nullopt);
        return;
    }
    // Checked only once the policy lets the request go on: a refusal costs nothing to answer.
    if (!admit(agent.id)) {
        refuse(request, agent, summary, send, rawValue(RPCErrorCode::ebusy), kBusyMessage, std::string(kBusyDecision));
        return;
    }
    if (const PolicyDecision::Allow* allowance = decision.allowance()) {
        run(request, agent, summary, std::string(kAllowDecision), std::move(send), std::move(turn), allowance->within);
        return;
    }
    // The pieces after the first of a transfer the user allowed run on that answer.
    if (std::optional<std::string> answer = transfers_.admit(agent.id, request, now)) {
        run(request, agent, summary, std::move(*answer), std::move(send), std::move(turn), {});
        return;
    }

    ApprovalRequest asked = question(request, agent, summary, facts);
    std::weak_ptr<Executor> weak = weak_from_this();
    broker().ask(std::move(asked),
                 [weak, request, agent, facts = std::move(facts), send = std::move(send),
                  turn = std::move(turn)](ApprovalOutcome outcome) {
                     // An executor gone by the time the user answers leaves nothing to do.
                     if (const auto self = weak.lock()) self->onAnswer(outcome, request, agent, facts, send, turn);
                 });
}

ApprovalRequest Executor::question(const RPCRequest& request, const AgentContext& agent, const std::string& summary,
                                   const PolicyRequest& facts) {
    ApprovalRequest question;
    question.requestId = request.id;
    question.agentId = agent.id;
    question.agentName = agent.name;
    question.method = request.method;
    question.subject = summary;
    question.cwd = request.string("cwd");
    question.fromIP = agent.fromIP;
    if (request.method != "run") return question;
    if (const std::optional<std::string> shell = request.string("shell")) question.shell = *shell;
    if (const JSONValue* env = request.params["env"]) {
        if (const JSONValue::Object* variables = env->objectValue()) {
            for (const auto& [name, value] : *variables) {
                if (const std::string* text = value.stringPointer()) question.env.emplace_back(name, *text);
            }
        }
    }
    question.riskyNames = facts.riskyNames;
    return question;
}

Executor::WriteTurn Executor::writeTurn(const RPCRequest& request, const AgentContext& agent) {
    if (request.method != "fs.put") return nullptr;
    const std::optional<std::string> path = request.string("path");
    if (!path) return nullptr;  // refused by the method before it touches anything
    const JSONValue* append = request.params["append"];
    const bool appends = append != nullptr && append->boolValue().value_or(false);
    return writeOrder_.enter(agent.id, *path, appends);
}

void Executor::onAnswer(ApprovalOutcome outcome, const RPCRequest& request, const AgentContext& agent,
                        const PolicyRequest& facts, const Emit& send, const WriteTurn& turn) {
    const std::string summary = summaryOf(facts.subject, request);
    switch (outcome) {
        case ApprovalOutcome::once:
            break;
        case ApprovalOutcome::hour:
            policy_.grantHour(agent.id, facts, clock_());
            break;
        case ApprovalOutcome::always:
            // With nothing to match on, the request runs this once and no rule is added.
            policy_.alwaysAllow(facts);
            break;
        case ApprovalOutcome::deny:
            if (turn) turn->end(false);
            abandonTransfer(agent, request);
            release(agent.id);
            refuse(request, agent, summary, send, rawValue(RPCErrorCode::denied), kRefusedMessage,
                   std::string(kDenyDecision));
            return;
        case ApprovalOutcome::timeout:
            if (turn) turn->end(false);
            abandonTransfer(agent, request);
            release(agent.id);
            refuse(request, agent, summary, send, rawValue(RPCErrorCode::timeout), kUnansweredMessage,
                   std::string(kTimeoutDecision));
            return;
    }
    const std::string decision(decisionText(outcome));
    transfers_.open(agent.id, request, decision, clock_());
    run(request, agent, summary, decision, send, turn, {});
}

void Executor::refuse(const RPCRequest& request, const AgentContext& agent, const std::string& summary,
                      const Emit& send, std::string_view code, std::string_view message, const std::string& decision) {
    send(RPCOutbound::failure(request.id, std::string(code), std::string(message)));
    record(request, agent, summary, decision, std::string(code), std::nullopt);
}

void Executor::run(const RPCRequest& request, const AgentContext& agent, const std::string& summary,
                   std::string decision, Emit send, WriteTurn turn, std::string within) {
    // Timed from here, so time the question spent on screen never counts.
    const Instant startedAt = clock_();
    ActivityCallback activity;
    {
        std::lock_guard guard(activityLock_);
        activity = onActivity_;
    }
    if (activity) activity(agent.id, summary);
    start(Work{request, agent, summary, std::move(decision), startedAt, std::move(send), std::move(turn),
               std::move(within)});
}

void Executor::start(Work work) {
    {
        std::lock_guard guard(runningLock_);
        ++running_;
    }
    auto item = std::make_shared<Work>(std::move(work));
    std::weak_ptr<Executor> weak = weak_from_this();
    try {
        // One thread per request: a long command must not hold up anything else.
        std::thread([weak, item] {
            const auto self = weak.lock();
            if (!self) return;
            self->execute(*item);
            self->finishedOne(item->agent.id);
        }).detach();
    } catch (const std::system_error& error) {
        // Out of threads: the request still gets its one answer and its one audit line.
        finishedOne(item->agent.id);
        const RPCOutbound reply =
            RPCOutbound::fail(item->request.id, RPCErrorCode::eio, "could not start: " + std::string(error.what()));
        item->send(reply);
        record(item->request, item->agent, item->summary, item->decision, auditCode(reply), std::int64_t{0});
    }
}

void Executor::execute(Work& work) {
    std::optional<RPCOutbound> reply;
    try {
        reply = performInTurn(work);
    } catch (const std::exception& error) {
        // A handler that breaks its promise not to throw must not take the process down.
        reply = RPCOutbound::fail(work.request.id, RPCErrorCode::eio, work.request.method + " failed: " + error.what());
    }
    // The next write to the path may go as soon as this one is done, before its reply is sent.
    if (work.turn) work.turn->end(!isFailure(*reply));
    transfers_.finished(work.agent.id, work.request, !isFailure(*reply));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - work.startedAt);
    work.send(*reply);
    record(work.request, work.agent, work.summary, work.decision, auditCode(*reply), elapsed.count());
}

bool Executor::admit(const std::string& agentId) {
    std::lock_guard guard(runningLock_);
    std::size_t& count = inFlight_[agentId];
    if (count >= kMaxInFlightPerAgent) return false;
    ++count;
    return true;
}

void Executor::release(const std::string& agentId) {
    std::lock_guard guard(runningLock_);
    const auto found = inFlight_.find(agentId);
    if (found == inFlight_.end()) return;
    if (--found->second == 0) inFlight_.erase(found);
}

void Executor::finishedOne(const std::string& agentId) {
    release(agentId);
    std::lock_guard guard(runningLock_);
    if (--running_ == 0) idle_.notify_all();
}

void Executor::waitUntilIdle() {
    std::unique_lock guard(runningLock_);
    idle_.wait(guard, [this] { return running_ == 0; });
}

bool Executor::waitUntilIdleFor(std::chrono::milliseconds limit) {
    std::unique_lock guard(runningLock_);
    return idle_.wait_for(guard, limit, [this] { return running_ == 0; });
}

void Executor::abandonTransfer(const AgentContext& agent, const RPCRequest& request) {
    transfers_.finished(agent.id, request, false);
    if (TransferPasses::pieceOf(request) != TransferPasses::Piece::none) Methods::abandonTransfer(request);
}

RPCOutbound Executor::performInTurn(const Work& work) {
    if (work.turn && !work.turn->await()) {
        if (TransferPasses::pieceOf(work.request) != TransferPasses::Piece::none) Methods::abandonTransfer(work.request);
        std::string message = "cannot write ";
        message += work.request.string("path").value_or("");
        message += ": ";
        message += kEarlierWriteMissing;
        return RPCOutbound::fail(work.request.id, RPCErrorCode::eio, message);
    }
    return perform(work.request, work.agent, work.send, work.within);
}

RPCOutbound Executor::perform(const RPCRequest& request, const AgentContext& agent, const Emit& send,
                             const std::string& within) {
    Methods::FileAccess files;
    if (!within.empty()) files.within = within;
    // The file a path reaches once opened, links and all, must not be one a deny rule keeps out.
    files.denyRule = [&policy = policy_](const std::string& realPath) { return policy.pathDenyRule(realPath); };
    const MethodCall call{*this, policy_, request, agent, send, files};
    for (const auto& [name, handler] : kMethods) {
        if (name == request.method) return handler(call);
    }
    return RPCOutbound::fail(request.id, RPCErrorCode::badParams, "unknown method " + request.method);
}

void Executor::record(const RPCRequest& request, const AgentContext& agent, const std::string& summary,
                      const std::string& decision, std::optional<std::string> code,
                      std::optional<std::int64_t> milliseconds) {
    audit_.write(AuditLog::Entry{clock_(), agent.id, agent.name, request.method, summary, decision, std::move(code),
                                 milliseconds});
}

}  // namespace quillory
