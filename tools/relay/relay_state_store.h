#pragma once
// What the relay must remember across restarts, in one private file written atomically: the key
// each Mac and agent id is bound to (the first key that authenticated with it, for good), and
// which agents each Mac has accepted, with the agent's keys.
//
// Every change is written at once; a change that cannot be written still holds in memory, and
// the caller is told so it can log it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/relay/relay_router.h"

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

    // <XDG data home>/quillory-relay/state.json.
    static std::filesystem::path defaultPath();

    // The state kept in path; an empty state when there is no file yet. None, with error saying
    // why, when the file exists but cannot be read or understood: starting afresh would free
    // every bound id for the taking.
    static std::optional<RelayStateStore> load(std::filesystem::path path, std::string& error);

    // Binds address's id to edPub unless it is bound already. error is set when a new binding
    // could not be written.
    Binding bind(const PeerAddress& address, const std::string& edPub, std::string& error);

    bool isPaired(const std::string& macId, const std::string& agentId) const;
    // Records (or replaces) an accepted pairing. Empty on success, else why it was not written.
    std::string addPairing(Pairing pairing);
    // Forgets a pairing; false when there was none. error as for addPairing.
    bool removePairing(const std::string& macId, const std::string& agentId, std::string& error);

    std::vector<std::string> agentsOf(const std::string& macId) const;
    std::vector<std::string> macsOf(const std::string& agentId) const;

private:
    explicit RelayStateStore(std::filesystem::path path) : path_(std::move(path)) {}
    std::string save() const;

    std::filesystem::path path_;
    std::map<PeerAddress, std::string> keys_;  // bound Ed25519 keys
    std::map<std::pair<std::string, std::string>, Pairing> pairings_;  // by (Mac id, agent id)
};

}  // namespace quillory
