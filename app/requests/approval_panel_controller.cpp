#include "app/requests/approval_panel_controller.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/platform/desktop_session.h"
#include "app/platform/notifier.h"
#include "app/text/strings.h"
#include "app/text/visible_text.h"

namespace quillory {

namespace {

void desktopNotification(const std::string& title, const std::string& body) { Notifier::post(title, body); }

// The answers a question's notification offers, by key.
constexpr const char* kOnceKey = "once";
constexpr const char* kDenyKey = "deny";
// A notification approves only what it shows whole: a short subject with nothing beside it. A
// server may shorten a longer body, and the panel shows the rest (folder, shell, variables).
constexpr std::size_t kApprovableInNotification = 120;

// The notification says who asks and for what; the panel shows the rest whole.
constexpr std::size_t kNotifiedName = 80;
constexpr std::size_t kNotifiedSubject = 300;
constexpr std::size_t kNotifiedValue = 80;

std::string oneLine(std::string_view text, std::size_t limit) {
    return visibleClip(text, TextForm::oneLine, limit);
}

// What a command runs with, in short: "Environment: A, ⚠ B · Shell: bash · Folder: /path".
std::string contextLine(const ApprovalRequest& request) {
    const Strings& strings = Strings::shared();
    std::vector<std::string> parts;
    if (!request.env.empty()) {
        std::string names;
        for (const auto& [name, value] : request.env) {
            const bool risky = std::find(request.riskyNames.begin(), request.riskyNames.end(), name) !=
                               request.riskyNames.end();
            names += (names.empty() ? "" : ", ") + std::string(risky ? "⚠ " : "") + oneLine(name, kNotifiedValue);
        }
        parts.push_back(strings.labelled("approve.env", names));
    }
    if (request.shell) parts.push_back(strings.labelled("approve.shell", oneLine(*request.shell, kNotifiedValue)));
    if (request.cwd && !request.cwd->empty())
        parts.push_back(strings.labelled("approve.cwd", oneLine(*request.cwd, kNotifiedValue)));
    std::string line;
    for (const std::string& part : parts) line += (line.empty() ? "" : " · ") + part;
    return line;
}

std::string notificationBody(const ApprovalRequest& request) {
    std::string body = oneLine(request.subject.empty() ? request.method : request.subject, kNotifiedSubject);
    if (const std::string context = contextLine(request); !context.empty()) body += "\n" + context;
    return body;
}

bool wholeInNotification(const ApprovalRequest& request) {
    const std::string& subject = request.subject.empty() ? request.method : request.subject;
    const bool besides = !request.env.empty() || request.shell || (request.cwd && !request.cwd->empty());
    return !besides && visibleCut(subject, TextForm::oneLine, kApprovableInNotification).more == 0;
}

}  // namespace

ApprovalPanelController::ApprovalPanelController(std::unique_ptr<ApprovalView> view)
    : ApprovalPanelController(std::move(view), Options{}) {}

ApprovalPanelController::ApprovalPanelController(std::unique_ptr<ApprovalView> view, Options options)
    : view_(std::move(view)),
      clock_(std::move(options.clock)),
      ownTimer_(options.ownTimer),
      announce_(options.announce ? std::move(options.announce) : Announce(desktopNotification)),
      askWithAnswers_(std::move(options.askWithAnswers)),
      withdraw_(std::move(options.withdraw)),
      context_(std::make_unique<QObject>()) {
    if (!options.announce && !askWithAnswers_ && DesktopSession::current() == DesktopSession::Kind::wayland) {
        askWithAnswers_ = [](const std::string& title, const std::string& body, std::vector<Notifier::Answer> answers,
                             Notifier::Answered answered) {
            Notifier::ask(title, body, std::move(answers), std::move(answered));
        };
        withdraw_ = [] { Notifier::withdrawQuestion(); };
    }
    view_->setAnswerHandler([this](ApprovalOutcome outcome) { finish(outcome); });
    if (ownTimer_) {
        timer_ = new QTimer(context_.get());
        timer_->setInterval(kTickInterval);
        // Qt timers keep firing while menus are open, so the countdown never stalls.
        QObject::connect(timer_, &QTimer::timeout, context_.get(), [this] { tick(); });
    }
}

ApprovalPanelController::~ApprovalPanelController() {
    // The context goes first, taking the timer and any queued hops with it.
    context_.reset();
    view_->hide();
    if (withdraw_ && showing_) withdraw_();
}

bool ApprovalPanelController::onMainThread() const { return QThread::currentThread() == context_->thread(); }

void ApprovalPanelController::ask(ApprovalRequest request, Completion completion) {
    Pending pending{std::move(request), std::move(completion)};
    if (!onMainThread()) {
        QMetaObject::invokeMethod(
            context_.get(), [this, pending = std::move(pending)]() mutable { askOnMain(std::move(pending)); },
            Qt::QueuedConnection);
        return;
    }
    askOnMain(std::move(pending));
}

void ApprovalPanelController::askOnMain(Pending pending) {
    pending.ticket = ++lastTicket_;
    queue_.push_back(std::move(pending));
    if (!showing_) {
        showNext();
    } else {
        refreshQueueLabel();
    }
}

void ApprovalPanelController::cancelAll(std::optional<std::string> agentId, ApprovalOutcome outcome) {
    if (!onMainThread()) {
        QMetaObject::invokeMethod(
            context_.get(), [this, agentId = std::move(agentId), outcome] { cancelOnMain(agentId, outcome); },
            Qt::QueuedConnection);
        return;
    }
    cancelOnMain(agentId, outcome);
}

void ApprovalPanelController::cancelOnMain(const std::optional<std::string>& agentId, ApprovalOutcome outcome) {
    const auto matches = [&agentId](const Pending& pending) {
        return !agentId || pending.request.agentId == *agentId;
    };
    std::vector<Pending> cancelled;
    std::deque<Pending> kept;
    for (Pending& pending : queue_) {
        if (matches(pending)) {
            cancelled.push_back(std::move(pending));
        } else {
            kept.push_back(std::move(pending));
        }
    }
    queue_ = std::move(kept);
    for (Pending& pending : cancelled) pending.completion(outcome);
    if (showing_ && matches(*showing_)) {
        finish(outcome);
    } else {
        refreshQueueLabel();
    }
}

void ApprovalPanelController::finish(ApprovalOutcome outcome) {
    stopTick();
    deadline_.reset();
    if (!showing_) return;
    Pending answered = std::move(*showing_);
    showing_.reset();
    answered.completion(outcome);
    // The completion may have asked again and so put a new request on screen already.
    if (!showing_) showNext();
}

void ApprovalPanelController::tick() {
    if (!deadline_) return;
    const std::chrono::duration<double> remaining = *deadline_ - clock_();
    if (remaining.count() <= 0) {
        finish(ApprovalOutcome::timeout);
        return;
    }
    view_->setRemaining(remaining.count());
    refreshQueueLabel();
}

bool ApprovalPanelController::answer(std::uint64_t ticket, ApprovalOutcome outcome) {
    if (showing_ && showing_->ticket == ticket) {
        finish(outcome);
        return true;
    }
    const auto found =
        std::find_if(queue_.begin(), queue_.end(), [ticket](const Pending& pending) { return pending.ticket == ticket; });
    if (found == queue_.end()) return false;
    Pending answered = std::move(*found);
    queue_.erase(found);
    refreshQueueLabel();
    answered.completion(outcome);
    return true;
}

std::vector<ApprovalPanelController::Waiting> ApprovalPanelController::pending() const {
    std::vector<Waiting> all;
    if (showing_) all.push_back(Waiting{showing_->ticket, showing_->request});
    for (const Pending& pending : queue_) all.push_back(Waiting{pending.ticket, pending.request});
    return all;
}

std::optional<ApprovalRequest> ApprovalPanelController::showing() const {
    if (!showing_) return std::nullopt;
    return showing_->request;
}

void ApprovalPanelController::showNext() {
    stopTick();
    if (queue_.empty()) {
        showing_.reset();
        deadline_.reset();
        view_->hide();
        if (withdraw_) withdraw_();
        return;
    }
    showing_ = std::move(queue_.front());
    queue_.pop_front();
    // The time to answer starts now, however long the request waited in the queue.
    deadline_ = clock_() + kAnswerTime;
    const ApprovalRequest& request = showing_->request;
    view_->show(request);
    view_->setRemaining(std::chrono::duration<double>(kAnswerTime).count());
    refreshQueueLabel();
    announce(*showing_);
    startTick();
}

void ApprovalPanelController::announce(const Pending& shown) {
    const Strings& strings = Strings::shared();
    const std::string title =
        Strings::format(strings.s("notify.approval.title"), {oneLine(shown.request.agentName, kNotifiedName)});
    const std::string body = notificationBody(shown.request);
    if (!askWithAnswers_) {
        announce_(title, body);
        return;
    }
    // The answer names its request: one given after that request has ended does nothing.
    const QPointer<QObject> alive(context_.get());
    const std::uint64_t ticket = shown.ticket;
    const bool approvable = wholeInNotification(shown.request);
    std::vector<Notifier::Answer> answers;
    if (approvable) answers.push_back({kOnceKey, strings.s("approve.once")});
    answers.push_back({kDenyKey, strings.s("approve.deny")});
    askWithAnswers_(title, body, std::move(answers), [this, alive, ticket, approvable](const std::string& key) {
        if (!alive) return;
        if (key == kOnceKey && approvable) answer(ticket, ApprovalOutcome::once);
        if (key == kDenyKey) answer(ticket, ApprovalOutcome::deny);
    });
}

void ApprovalPanelController::startTick() {
    ticking_ = true;
    if (timer_ != nullptr) timer_->start();
}

void ApprovalPanelController::stopTick() {
    ticking_ = false;
    if (timer_ != nullptr) timer_->stop();
}

void ApprovalPanelController::refreshQueueLabel() {
    view_->setQueueLabel(queue_.empty() ? std::string()
                                        : Strings::format(Strings::shared().s("approve.more"), {queue_.size()}));
}

}  // namespace quillory
