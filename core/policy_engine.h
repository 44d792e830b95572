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
        // The folder of the path rule that allowed a file request (~ expanded): the file the
        // method reaches must lie inside it. Empty when no path rule decided.
        std::string within;
        bool operator==(const Allow&) const = default;
    };
    struct Ask {
        bool operator==(const Ask&) const = default;
    };

    std::variant<Deny, Allow, Ask> value;

    static PolicyDecision deny(std::string code, std::string reason) {
        return {Deny{std::move(code), std::move(reason)}};
    }
    static PolicyDecision allow(std::string within = {}) { return {Allow{std::move(within)}}; }
    static PolicyDecision ask() { return {Ask{}}; }

    bool isAllow() const { return std::holds_alternative<Allow>(value); }
    bool isAsk() const { return std::holds_alternative<Ask>(value); }
    const Deny* denial() const { return std::get_if<Deny>(&value); }
    const Allow* allowance() const { return std::get_if<Allow>(&value); }

    bool operator==(const PolicyDecision&) const = default;
};

// What the policy decides on: the method, the thing it touches, and for a command the
// circumstances that change what it does.
struct PolicyRequest {
    std::string method;
    // What rules match and what the user sees: the command, the path (a leading "~" expanded),
    // the target or the text.
    std::string subject;
    // "run" only: its cwd, env and a shell other than the default, in one canonical JSON text;
    // empty when it names none. No allow rule covers a command with circumstances, and an hour
    // grant covers only the very same circumstances.
    std::string circumstances;
    // "run" only: env names that make a shell, the loader or a common tool run code of the
    // sender's choosing. Such a request runs only when the user is asked and sees them.
    std::vector<std::string> riskyNames;
    // "run" only: the folder it names to run in, as sent; empty for the home folder.
    std::string cwd;
    // A file path the request reaches (a file method's path, a file that "open" opens), with a
    // leading "~" expanded; and the same path with links, "." and ".." resolved as far as it
    // exists. Empty for other requests. Deny rules are matched on both.
    std::string path;
    std::string resolvedPath;

    bool operator==(const PolicyRequest&) const = default;
};

// Holds the policy and the in-memory one-hour grants; every operation may be called from any
// thread. One non-recursive mutex guards both, held only to copy fields in or out: matching
// and the change callback always run outside it, so the callback may call back in.
class PolicyEngine {
public:
    using ChangeCallback = std::function<void(const PolicyState&)>;

    // Built-in deny rules, always tried before the user's own, in this order. A rule that starts
    // with "/" or "~" names a path: it refuses that file or folder and everything inside it,
    // wherever a link or "." and ".." lead, and a command that names it. Any other rule is
    // matched on a command's shell words at every command position (see ShellWords).
    static constexpr std::array<std::string_view, 28> defaultDeny = {
        // Secrets of the account: keys, keyrings, browser profiles, this program's own files.
        "~/.ssh",
        "~/.gnupg",
        "~/.local/share/keyrings",
        "~/.password-store",
        "~/.mozilla",
        "~/.config/google-chrome",
        "~/.config/chromium",
        "~/.config/BraveSoftware",
        "~/.config/microsoft-edge",
        "~/.config/quillory",
        "~/.local/share/quillory",
        "~/.local/state/quillory",
        "/etc/shadow",
        "/etc/gshadow",
        // Becoming someone else, wiping disks, stopping the machine.
        "sudo",
        "su",
        "pkexec",
        "doas",
        "passwd",
        "mkfs*",
        "dd of=/dev/*",
        "shutdown",
        "reboot",
        "poweroff",
        "halt",
        // "-r" alone: "rm -r" asks nothing when no terminal is there to ask.
        "rm -r /",
        "rm -r ~",
        "rm -r /home",
    };
    static constexpr std::array<std::string_view, 6> readMethods = {
        "fs.get", "fs.ls", "screen.shot", "screen.list", "sys.info", "clip.get",
    };
    static constexpr std::array<std::string_view, 4> writeMethods = {"run", "fs.put", "open", "clip.set"};
    static constexpr std::array<std::string_view, 2> alwaysAllowedMethods = {"notify", "policy.get"};
    // Methods whose subject is a file path: see matchesPathPrefix and decide.
    static constexpr std::array<std::string_view, 3> pathMethods = {"fs.get", "fs.put", "fs.ls"};
    // Methods an allow rule can name ("run: git status"): those with a subject.
    static constexpr std::array<std::string_view, 6> ruleMethods = {"run", "fs.get", "fs.ls", "fs.put", "open",
                                                                    "clip.set"};

    static constexpr std::chrono::seconds grantDuration{3600};

    explicit PolicyEngine(PolicyState state);

    // The text rules are matched against: the method's string member of an object `params`,
    // otherwise empty.
    static std::string subject(std::string_view method, const JSONValue& params);
    // Everything the policy decides on for a request; reads the file system to resolve a path.
    // home is the folder "~" stands for.
    static PolicyRequest describe(std::string_view method, const JSONValue& params, std::string_view home);
    // The same for a request known by its subject alone (no circumstances).
    static PolicyRequest describeSubject(std::string_view method, std::string_view subject, std::string_view home);
    // Whether env holds a name that makes a shell, the loader or a common tool run code.
    static bool isRiskyVariable(std::string_view name);

    // How "always" writes the rule for a request: "run: git status", "fs.put: /tmp/x".
    static std::string scopedRule(std::string_view method, std::string_view subject);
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

    // Lets the agent's requests like this one (same method; for a command, the same
    // circumstances) run without asking for an hour.
    void grantHour(const std::string& agentId, const PolicyRequest& request, Instant now);
    void revokeGrant(const std::string& agentId);
    // Ends every agent's grants.
    void revokeAllGrants();
    // When the agent's last grant ends.
    std::optional<Instant> grantExpiry(const std::string& agentId) const;

    // Adds a rule for this method and subject to the allow list (unless already there); for a
    // command, it covers the command without circumstances. Ignores a request with no subject.
    void alwaysAllow(const PolicyRequest& request);

    // What "policy.get" shows an agent: mode ("deny" while paused), allow, and all deny rules.
    JSONValue publicSnapshot() const;

    PolicyDecision decide(std::string_view agentId, const PolicyRequest& request, Instant now) const;
    // The same for a request known by its subject alone, "~" standing for $HOME.
    PolicyDecision decide(std::string_view agentId, std::string_view method, std::string_view subject,
                          Instant now) const;
    // The deny rule, built-in or the user's, that covers a file's real path; none when none does.
    std::optional<std::string> pathDenyRule(std::string_view realPath) const;

private:
    // The state is immutable once stored, so readers copy only the pointer under the lock.
    using SharedState = std::shared_ptr<const PolicyState>;

    SharedState sharedState() const;

    mutable std::mutex lock_;
    SharedState state_;
    // By agent, then by what the grant covers (the method, and a command's circumstances).
    std::map<std::string, std::map<std::string, Instant>, std::less<>> grants_;
    ChangeCallback onChange_;
};

}  // namespace quillory
