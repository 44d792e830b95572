#pragma once
// One question put to the user about an agent's request, its possible answers, and what the
// approval broker needs from whatever shows the question on screen.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillory {

struct ApprovalRequest {
    std::string requestId;
    std::string agentId;  // what cancelling by agent matches on
    std::string agentName;
    std::string method;
    // What is to be approved: the policy subject, or the method name when that is empty.
    std::string subject;
    std::optional<std::string> cwd;
    std::optional<std::string> fromIP;
    // "run" only: the shell the agent names (when it names one) and the environment entries it
    // adds, in name order. They change what the command does, so the user sees them.
    std::optional<std::string> shell = {};
    std::vector<std::pair<std::string, std::string>> env = {};
    // Names among env that make a shell or the loader run code of the agent's choosing.
    std::vector<std::string> riskyNames = {};

    bool operator==(const ApprovalRequest&) const = default;
};

enum class ApprovalOutcome { once, hour, always, deny, timeout };

// The panel as the broker drives it. Every call comes from the main thread.
class ApprovalView {
public:
    using AnswerHandler = std::function<void(ApprovalOutcome)>;

    virtual ~ApprovalView() = default;

    // Told once, before anything is shown: what the answer buttons report (once, hour, always, deny).
    virtual void setAnswerHandler(AnswerHandler handler) = 0;
    // Fills the panel from request (long subjects collapsed), places it at the top right of the
    // screen and brings it to the front without taking focus from the user's application.
    virtual void show(const ApprovalRequest& request) = 0;
    // The countdown, in seconds left of the full time.
    virtual void setRemaining(double seconds) = 0;
    // How many more requests wait; empty when none.
    virtual void setQueueLabel(const std::string& text) = 0;
    virtual void hide() = 0;
};

// Shows nothing: for a machine without a screen, where requests are answered by other means
// (the command line, a test, a benchmark).
class HiddenApprovalView : public ApprovalView {
public:
    void setAnswerHandler(AnswerHandler) override {}
    void show(const ApprovalRequest&) override {}
    void setRemaining(double) override {}
    void setQueueLabel(const std::string&) override {}
    void hide() override {}
};

}  // namespace quillory
