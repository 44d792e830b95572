#pragma once
// The approval broker: puts agents' requests before the user one at a time, gives each 120
// seconds from the moment it is shown, and calls each request's completion exactly once, on the
// main thread, with the user's answer (or timeout, or the outcome of a cancellation).
//
// All state lives on the main thread; ask and cancelAll may be called from any thread and hop
// there first. Completions may do little work: slow work belongs elsewhere.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QTimer>

#include "app/platform/notifier.h"
#include "app/requests/approval_view.h"

namespace quillory {

// What the request handler needs from the broker; tests and other brokers can stand in for it.
class ApprovalBroker {
public:
    using Completion = std::function<void(ApprovalOutcome)>;

    virtual ~ApprovalBroker() = default;
    // Returns at once; completion is called later, exactly once, on the main thread.
    virtual void ask(ApprovalRequest request, Completion completion) = 0;
};

class ApprovalPanelController : public ApprovalBroker {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // How the broker tells the user a request is waiting (title, body).
    using Announce = std::function<void(const std::string&, const std::string&)>;
    // The same where the notification can carry answers: title, body, the answers it offers,
    // and what to call with the one the user picks (see Notifier::ask).
    using AskWithAnswers = std::function<void(const std::string&, const std::string&, std::vector<Notifier::Answer>,
                                              Notifier::Answered)>;

    static constexpr std::chrono::seconds kAnswerTime{120};
    static constexpr std::chrono::seconds kTickInterval{1};

    // A request that waits for an answer, with the number the broker gave it: agents choose
    // their own request ids, which may clash, so a user answering without the panel names this.
    struct Waiting {
        std::uint64_t ticket = 0;
        ApprovalRequest request;
        bool operator==(const Waiting&) const = default;
    };

    struct Options {
        Clock clock = std::chrono::steady_clock::now;
        // Without it, nothing ticks by itself and the owner calls tick() (tests drive time so).
        bool ownTimer = true;
        Announce announce;  // the desktop notification when absent
        // Used instead of announce when set; and withdraw takes its question away once the
        // request is answered. When announce is absent too: in a Wayland session, the desktop
        // notification with "Allow once" and "Refuse", since the panel may be out of sight there.
        AskWithAnswers askWithAnswers;
        std::function<void()> withdraw;
    };

    // The application's broker, showing the approval panel; made on the main thread the first
    // time anyone asks for it (a caller on another thread waits for that). Never destroyed.
    // Needs the QApplication to exist.
    static ApprovalPanelController& shared();
    // Main thread, before the first shared(): the shared broker shows nothing (no display);
    // answers come through answer().
    static void shareWithoutView();

    // Must be made on the main thread (the thread of the application object).
    explicit ApprovalPanelController(std::unique_ptr<ApprovalView> view);
    ApprovalPanelController(std::unique_ptr<ApprovalView> view, Options options);
    // Requests still waiting are dropped without completion, as at the application's end.
    ~ApprovalPanelController() override;

    ApprovalPanelController(const ApprovalPanelController&) = delete;
    ApprovalPanelController& operator=(const ApprovalPanelController&) = delete;

    void ask(ApprovalRequest request, Completion completion) override;
    // Completes every waiting and shown request of agentId (every agent when absent) with
    // outcome: the waiting ones first, in queue order, then the shown one.
    void cancelAll(std::optional<std::string> agentId, ApprovalOutcome outcome);

    // Main thread only. The answer to the request on screen; nothing happens when none is.
    void finish(ApprovalOutcome outcome);
    // Main thread only. One step of the countdown: times the shown request out once its
    // deadline has come, otherwise updates the countdown and the queue label.
    void tick();

    // Main thread only. Answers the request with that ticket, on screen or in the queue;
    // false when no such request waits.
    bool answer(std::uint64_t ticket, ApprovalOutcome outcome);
    // Main thread only. Every request waiting for an answer: the one on screen first, then the
    // queue in order.
    std::vector<Waiting> pending() const;

    // Main thread only; for the owner's display and for tests.
    std::optional<ApprovalRequest> showing() const;
    std::size_t waiting() const { return queue_.size(); }
    bool ticking() const { return ticking_; }

private:
    struct Pending {
        ApprovalRequest request;
        Completion completion;
        std::uint64_t ticket = 0;  // given on the main thread, as it joins the queue
    };

    bool onMainThread() const;
    void askOnMain(Pending pending);
    void cancelOnMain(const std::optional<std::string>& agentId, ApprovalOutcome outcome);
    void showNext();
    void stopTick();
    void startTick();
    void refreshQueueLabel();
    void announce(const Pending& shown);

    std::unique_ptr<ApprovalView> view_;
    const Clock clock_;
    const bool ownTimer_;
    const Announce announce_;
    AskWithAnswers askWithAnswers_;
    std::function<void()> withdraw_;
    // Lives on the main thread; calls queued to it are dropped once the broker is gone.
    std::unique_ptr<QObject> context_;
    QTimer* timer_ = nullptr;  // owned by context_

    std::deque<Pending> queue_;
    std::optional<Pending> showing_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool ticking_ = false;
    std::uint64_t lastTicket_ = 0;
};

}  // namespace quillory
