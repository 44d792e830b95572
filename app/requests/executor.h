#pragma once
// The single way an agent's request becomes action on this machine: the policy decides, the
// user is asked when it says so, allowed requests run on a thread of their own, and every
// request ends in exactly one terminal reply and exactly one audit entry.
//
// handle never blocks its caller. Work threads hold the executor weakly: one that starts after
// the executor is gone does nothing at all.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/requests/approval_panel_controller.h"
#include "app/methods/rpc_emit.h"
#include "app/requests/transfer_passes.h"
#include "app/requests/write_order.h"
#include "core/audit_log.h"
#include "core/policy_engine.h"
#include "core/rpc.h"

namespace quillory {

class Executor : public std::enable_shared_from_this<Executor> {
public:
    // The agent on whose behalf a request runs.
    struct AgentContext {
        std::string id;
        std::string name;  // never empty
        std::optional<std::string> fromIP;

        bool operator==(const AgentContext&) const = default;
    };

    // Told (agent id, summary) of every request about to run; called from any thread.
    using ActivityCallback = std::function<void(const std::string&, const std::string&)>;
    using Clock = std::function<Instant()>;

    // The texts an agent gets when the user refuses or does not answer.
    static constexpr std::string_view kRefusedMessage = "refused on the computer";
    static constexpr std::string_view kUnansweredMessage = "nobody answered on the computer";
    // Why an append is not carried out when the write before it to the same path did not happen
    // (after "cannot write " + path + ": "): writing it would leave a hole in the file.
    static constexpr std::string_view kEarlierWriteMissing = "an earlier piece of this file was not written";
    // Requests of one agent in flight at once (running, or waiting for the user). Every running
    // request holds a thread and, for commands, a process and its pipes: 64 leaves an agent
    // room for real parallel work (commands, transfers, screenshots side by side) while keeping
    // one agent far from the machine's thread and file-descriptor limits (1024 descriptors by
    // default; a command holds about six). Beyond it a request is refused at once with EBUSY.
    static constexpr std::size_t kMaxInFlightPerAgent = 64;
    static constexpr std::string_view kBusyMessage = "too many requests in flight from this agent (at most 64)";

    // policy, audit and broker must outlive the executor and every request it started. Without
    // a broker, questions go to ApprovalPanelController::shared().
    static std::shared_ptr<Executor> create(PolicyEngine& policy, AuditLog& audit,
                                            ApprovalBroker* broker = nullptr,
                                            Clock clock = std::chrono::system_clock::now);

    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Refuses at once, with "BAD_PARAMS", a request whose texts for the system hold a NUL or
    // whose environment names are empty or hold "="; otherwise decides, then answers a refusal at once, hands a question to the broker, or
    // starts the work. Returns without waiting for any of it. send (the reply callback) may be
    // called from any thread.
    void handle(const RPCRequest& request, const AgentContext& agent, Emit send);

    void setOnActivity(ActivityCallback callback);

    // Runs the request's method and returns its terminal reply; streamed chunks go through send
    // meanwhile. A file method reaches only what lies inside within, when it is not empty.
    // Never fails: problems are failure replies.
    RPCOutbound perform(const RPCRequest& request, const AgentContext& agent, const Emit& send,
                        const std::string& within = {});

    // Whether the user has been told, once per run, how to allow screen capture. Read and
    // written on the main thread only (atomic so tests may read it from elsewhere).
    std::atomic<bool> screenGuidanceShown{false};

    // The explanation shown the first time a screenshot is refused for want of permission;
    // runs on the main thread. Without one, the refusal is only answered to the agent.
    void setScreenGuidanceAlert(std::function<void()> alert);
    // Queues the one-time explanation on the main thread and returns at once.
    void showScreenGuidanceOnce();

    // Waits until no request started by this executor is still running (for an orderly end and
    // for tests).
    void waitUntilIdle();
    // The same, giving up after limit; true when nothing is running any more.
    bool waitUntilIdleFor(std::chrono::milliseconds limit);

private:
    Executor(PolicyEngine& policy, AuditLog& audit, ApprovalBroker* broker, Clock clock);

    // A file write's place among the agent's writes to the same path; none for other requests.
    using WriteTurn = std::shared_ptr<WriteOrder::Turn>;

    struct Work {
        RPCRequest request;
        AgentContext agent;
        std::string summary;
        std::string decision;
        Instant startedAt;
        Emit send;
        WriteTurn turn;
        std::string within;  // the allowed folder a file method must stay inside; empty for none
    };

    WriteTurn writeTurn(const RPCRequest& request, const AgentContext& agent);
    // The question the user sees: the request with everything that changes what it does.
    static ApprovalRequest question(const RPCRequest& request, const AgentContext& agent, const std::string& summary,
                                    const PolicyRequest& facts);
    void onAnswer(ApprovalOutcome outcome, const RPCRequest& request, const AgentContext& agent,
                  const PolicyRequest& facts, const Emit& send, const WriteTurn& turn);
    // Tells onActivity, notes the start time and queues the work.
    void run(const RPCRequest& request, const AgentContext& agent, const std::string& summary,
             std::string decision, Emit send, WriteTurn turn, std::string within);
    // Ends the transfer a refused file piece belongs to, leaving nothing of it beside the target.
    void abandonTransfer(const AgentContext& agent, const RPCRequest& request);
    // The method's reply, once the writes before it to the same path have ended.
    RPCOutbound performInTurn(const Work& work);
    void start(Work work);
    void execute(Work& work);
    void refuse(const RPCRequest& request, const AgentContext& agent, const std::string& summary,
                const Emit& send, std::string_view code, std::string_view message, const std::string& decision);
    // Counts a request of the agent in flight; false when the agent is at its cap.
    bool admit(const std::string& agentId);
    // Ends one request of the agent in flight.
    void release(const std::string& agentId);
    void finishedOne(const std::string& agentId);
    void record(const RPCRequest& request, const AgentContext& agent, const std::string& summary,
                const std::string& decision, std::optional<std::string> code,
                std::optional<std::int64_t> milliseconds);
    ApprovalBroker& broker();

    PolicyEngine& policy_;
    AuditLog& audit_;
    ApprovalBroker* const broker_;
    const Clock clock_;

    std::mutex activityLock_;
    ActivityCallback onActivity_;
    std::function<void()> screenGuidanceAlert_;  // set before requests arrive; main thread only
    WriteOrder writeOrder_;
    TransferPasses transfers_;

    std::mutex runningLock_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
    std::map<std::string, std::size_t> inFlight_;  // by agent id; absent means none
};

}  // namespace quillory
