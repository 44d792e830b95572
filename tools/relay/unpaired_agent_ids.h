#pragma once
// The ids of agents that no Mac has accepted, bound to their keys in memory only.
//
// Anyone can make up an agent id, so binding each one for good would let a stranger grow the
// state file and the relay's memory without end. An unpaired agent's id is still its own while
// it is connected and for a while after its last connection ends (the lifetime), so that no
// other key can take it in the middle of a pairing; then it lapses and is free again. Once a Mac
// accepts the agent, the state file binds the id for good and it leaves this table.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "tools/relay/relay_state_store.h"

namespace quillory {

class UnpairedAgentIds {
public:
    using Clock = std::chrono::steady_clock;
    using Binding = RelayStateStore::Binding;

    explicit UnpairedAgentIds(Clock::duration lifetime) : lifetime_(lifetime) {}

    // A connection of id authenticated with edPub: binds the id to it when the id is free (or
    // its binding has lapsed) and counts the connection; taken, counting nothing, when another
    // key holds the id.
    Binding connect(const std::string& id, const std::string& edPub, Clock::time_point now);
    // A connection that connect() counted has ended; the binding lapses a lifetime after the last.
    void disconnect(const std::string& id, Clock::time_point now);
    // Binds id to edPub with no connection, lapsing a lifetime from now (ids read from the file
    // of a relay that bound every id for good). An id bound already keeps its binding.
    void keep(const std::string& id, const std::string& edPub, Clock::time_point now);
    // The key id is bound to; null when it is free.
    const std::string* keyOf(const std::string& id, Clock::time_point now) const;
    // The id is bound for good elsewhere now (a Mac accepted the agent).
    void forget(const std::string& id);
    // Lets go of every binding that has lapsed.
    void dropLapsed(Clock::time_point now);
    std::size_t size() const { return bindings_.size(); }

private:
    struct Held {
        std::string edPub;
        int connections = 0;
        Clock::time_point lapses;  // once connections is 0
    };
    static bool hasLapsed(const Held& held, Clock::time_point now) {
        return held.connections == 0 && now >= held.lapses;
    }

    const Clock::duration lifetime_;
    std::map<std::string, Held> bindings_;
};

}  // namespace quillory
