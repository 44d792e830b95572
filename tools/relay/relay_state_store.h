#pragma once
// What the relay must remember across restarts, in one private file written atomically: the key
// each Mac id is bound to (the first key that authenticated with it, for good), the same for each
// agent a Mac has accepted, and which agents each Mac has accepted, with the agent's keys.
// Agents that no Mac has accepted are not kept here (UnpairedAgentIds holds them in memory).
//
// Until saveInBackground() the store writes every change at once, on the caller's thread, and
// tells the caller when that failed. After it, changes are gathered and written by a Writer away
// from the relay's thread: about once a second, at once for whoever waits on whenSaved(), and at
// the end. A change that cannot be written still holds in memory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/relay/relay_router.h"
#include "tools/relay/server_timers.h"

namespace quillory {

class RelayStateStore {
public:
    struct Pairing {
        std::string macId;
        std::string agentId;
        std::string agentEdPub;
        std::string agentXPub;
        std::string agentName;
        bool operator==(const Pairing&) const = default;
    };

    // What binding an id to a key found.
    enum class Binding {
        bound,    // the id was new and is now bound to the key
        matches,  // the id was already bound to this key
        taken,    // the id is bound to another key
    };

    // Puts the file's contents on disk away from the relay's thread (StateFileWriter).
    class Writer {
    public:
        // Runs on the relay's thread after the write; the error is empty when it succeeded.
        using Done = std::function<void(const std::string& error)>;
        virtual ~Writer() = default;
        // Replaces the file with contents. The store waits for done before it writes again.
        virtual void write(std::string contents, Done done) = 0;
    };
    using LogLine = std::function<void(std::string_view)>;

    // Changes waiting for no one are written this long after the first of them, at the latest.
    static constexpr std::chrono::seconds kSaveInterval{1};

    // <XDG data home>/quillory-relay/state.json.
    static std::filesystem::path defaultPath();

    // The state kept in path; an empty state when there is no file yet. None, with error saying
    // why, when the file exists but cannot be read or understood: starting afresh would free
    // every bound id for the taking.
    static std::optional<RelayStateStore> load(std::filesystem::path path, std::string& error);

    RelayStateStore(RelayStateStore&&) = default;
    // Writes what is not on disk yet (see flush).
    ~RelayStateStore();

    // From now on changes go to disk through writer, on timers' clock; write failures are logged.
    // The store must stay where it is from then on.
    void saveInBackground(std::unique_ptr<Writer> writer, std::shared_ptr<ServerTimers> timers, LogLine log);
    // Runs then once every change made so far is on disk, or its write has failed (and been
    // logged): at once when nothing is waiting to be written, else after a write started now.
    void whenSaved(std::function<void()> then);
    // Stops writing in the background and writes what is not on disk yet, on this thread. What
    // waited on whenSaved() is dropped: the relay is stopping.
    void flush();

    // Binds address's id to edPub for good unless it is bound already. error is set when a new
    // binding could not be written at once.
    Binding bind(const PeerAddress& address, const std::string& edPub, std::string& error);
    // The key address's id is bound to for good; null when none.
    const std::string* keyOf(const PeerAddress& address) const;

    bool isPaired(const std::string& macId, const std::string& agentId) const;
    // Records (or replaces) an accepted pairing, and binds the agent's id to its key for good.
    // Empty on success, else why it was not written at once.
    std::string addPairing(Pairing pairing);
    // Forgets a pairing (the agent's id stays bound); false when there was none. error as for
    // addPairing.
    bool removePairing(const std::string& macId, const std::string& agentId, std::string& error);

    std::vector<std::string> agentsOf(const std::string& macId) const;
    std::vector<std::string> macsOf(const std::string& agentId) const;

    // Agent ids that the file bound for good although no Mac has accepted them (a relay that
    // bound every id wrote them); they are not written again. Handed out once.
    std::map<std::string, std::string> takeUnpairedAgents() { return std::exchange(unpairedAgents_, {}); }

    // The file's contents for the state as it is now.
    std::string contents() const;

private:
    struct Waiter {
        std::uint64_t version;
        std::function<void()> then;
    };

    explicit RelayStateStore(std::filesystem::path path) : path_(std::move(path)) {}
    // A change was made; empty, or why it could not be written at once.
    std::string changed();
    // Writes contents() on this thread; empty, or why not.
    std::string save();
    void startWrite();
    void written(std::uint64_t version, const std::string& error);
    void logError(const std::string& error);

    std::filesystem::path path_;
    std::map<PeerAddress, std::string> keys_;                          // bound Ed25519 keys
    std::map<std::pair<std::string, std::string>, Pairing> pairings_;  // by (Mac id, agent id)
    std::map<std::string, std::string> unpairedAgents_;                // read, not yet handed out

    std::uint64_t version_ = 0;  // counts changes
    std::uint64_t saved_ = 0;    // the version on disk
    // Writing in the background: the writer, the version it is writing, who waits for which.
    std::unique_ptr<Writer> writer_;
    std::optional<std::uint64_t> writing_;
    std::vector<Waiter> waiters_;
    std::unique_ptr<ServerTimers::Timer> tick_;
    LogLine log_;
    std::string lastError_;
};

}  // namespace quillory
