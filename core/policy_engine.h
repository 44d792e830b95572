#pragma once
// The decision on every agent request: run it, ask the user first, or refuse it.
//
// Text matching works on Unicode code points (not user-perceived characters) of UTF-8 text
// brought to normalization form C on both sides, so that a precomposed letter and the same letter
// spelled with a combining mark match each other; ASCII behaves exactly as a byte-wise comparison.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_value.h"

namespace quillory {

// A point in wall-clock time; callers pass "now" in so that tests drive the clock.
using Instant = std::chrono::system_clock::time_point;

// Persisted by its text; the windows offer the cases in declaration order.
enum class ApprovalMode { Ask, Auto, Deny };

inline constexpr std::array<ApprovalMode, 3> allApprovalModes = {ApprovalMode::Ask, ApprovalMode::Auto,
                                                                  ApprovalMode::Deny};

std::string_view approvalModeText(ApprovalMode mode);
// No value for any text other than "ask", "auto" or "deny" (exact, case-sensitive).
std::optional<ApprovalMode> approvalModeFromText(std::string_view text);

// The user's persisted policy.
struct PolicyState {
    ApprovalMode mode = ApprovalMode::Ask;
    std::vector<std::string> allow;  // subject prefixes that run without asking
    std::vector<std::string> deny;   // the user's deny rules, tried after the built-in ones
    bool askForReads = false;
    bool paused = false;

    bool operator==(const PolicyState&) const = default;

    // Always writes all five keys.
    JSONValue toJSON() const;
    // Absent keys, and keys holding null, take their defaults. No value when the value is not
    // an object, when a key holds the wrong type (list members must all be strings), or when
    // the mode text is unknown. Unknown keys are ignored.
    static std::optional<PolicyState> fromJSON(const JSONValue& value);
};

struct PolicyDecision {
    struct Deny {
        std::string code;    // an RPC error-code wire text: "DENIED" or "POLICY"
        std::string reason;  // short text for the agent
        bool operator==(const Deny&) const = default;
    };
    struct Allow {
        bool operator==(const Allow&) const = default;
    };
    struct Ask {
        bool operator==(const Ask&) const = default;
    };

    std::variant<Deny, Allow, Ask> value;

    static PolicyDecision deny(std::string code, std::string reason) {
        return {Deny{std::move(code), std::move(reason)}};
    }
    static PolicyDecision allow() { return {Allow{}}; }
    static PolicyDecision ask() { return {Ask{}}; }

    bool isAllow() const { return std::holds_alternative<Allow>(value); }
    bool isAsk() const { return std::holds_alternative<Ask>(value); }
    const Deny* denial() const { return std::get_if<Deny>(&value); }

    bool operator==(const PolicyDecision&) const = default;
};

// Holds the policy and the in-memory one-hour grants; every operation may be called from any
// thread. One non-recursive mutex guards both, held only to copy fields in or out: matching
// and the change callback always run outside it, so the callback may call back in.
class PolicyEngine {
public:
    using ChangeCallback = std::function<void(const PolicyState&)>;

    // Built-in deny rules, always tried before the user's own, in this order.
    static constexpr std::array<std::string_view, 4> defaultDeny = {
        "rm -rf /",
        "diskutil erase",
        "sudo",
        "osascript -e 'tell application \"System Events\" to keystroke",
    };
    static constexpr std::array<std::string_view, 6> readMethods = {
        "fs.get", "fs.ls", "screen.shot", "screen.list", "sys.info", "clip.get",
    };
    static constexpr std::array<std::string_view, 4> writeMethods = {"run", "fs.put", "open", "clip.set"};
    static constexpr std::array<std::string_view, 2> alwaysAllowedMethods = {"notify", "policy.get"};
    // Methods whose subject is a file path: see matchesPathPrefix and decide.
    static constexpr std::array<std::string_view, 3> pathMethods = {"fs.get", "fs.put", "fs.ls"};

    static constexpr std::chrono::seconds grantDuration{3600};

    explicit PolicyEngine(PolicyState state);

    // The text rules are matched against: the method's string member of an object `params`,
    // otherwise empty.
    static std::string subject(std::string_view method, const JSONValue& params);
    // The first pattern matching the subject, exactly as written in the list.
    static std::optional<std::string> firstMatch(std::string_view subject, const std::vector<std::string>& patterns);
    // Whether the trimmed subject starts with one of the trimmed, non-empty prefixes.
    static bool matchesPrefix(std::string_view subject, const std::vector<std::string>& prefixes);
    // The same for a path, which must also lie inside the prefix: equal to it, or going on with
    // "/" after it (or the prefix ends with "/"). So "/home/me/project" covers neither
    // "/home/me/project-secrets" nor "/home/me/project/../.ssh": a path with a ".." component
    // lies in no prefix at all, since it can climb out of any folder (through links, too). The
    // path is neither trimmed nor brought to a Unicode normal form: it must be the very bytes.
    static bool matchesPathPrefix(std::string_view path, const std::vector<std::string>& prefixes);

    // Told of every new state, after the lock is released, on the thread that made the change.
    void setOnChange(ChangeCallback callback);

    PolicyState snapshot() const;
    // `change` runs under the lock: it must not call back into this engine.
    void update(const std::function<void(PolicyState&)>& change);

    ApprovalMode mode() const;
    void setMode(ApprovalMode mode);  // reports the state even when the mode is unchanged
    bool paused() const;
    void setPaused(bool paused);  // reports the state even when the flag is unchanged

    void grantHour(const std::string& agentId, Instant now);
    void revokeGrant(const std::string& agentId);
    std::optional<Instant> grantExpiry(const std::string& agentId) const;

    // Adds the trimmed prefix to the allow list unless already there; ignores a blank one.
    void alwaysAllow(std::string_view prefix);

    // What "policy.get" shows an agent: mode ("deny" while paused), allow, and all deny rules.
    JSONValue publicSnapshot() const;

    PolicyDecision decide(std::string_view agentId, std::string_view method, std::string_view subject,
                          Instant now) const;

private:
    // The state is immutable once stored, so readers copy only the pointer under the lock.
    using SharedState = std::shared_ptr<const PolicyState>;

    SharedState sharedState() const;

    mutable std::mutex lock_;
    SharedState state_;
    std::map<std::string, Instant, std::less<>> grants_;
    ChangeCallback onChange_;
};

}  // namespace quillory
