#pragma once
// The choice among transports tried at once for one relay: the first whose relay proves the key
// the pairing code carries (its signed hello) is kept and the others are given up. A transport
// that fails ends nothing while another is still trying, so a path that blocks or garbles one
// transport does not keep the agent from the other. When every one failed, the error told is
// one from a relay that answered (a wrong key, a bad signature, a refusal), which says more than
// a connection that never reached one.
//
// Pure bookkeeping: the connection reports what happened on each transport and asks what follows.

#include <optional>
#include <vector>

#include "tools/agent/agent_error.h"
#include "tools/agent/relay_address.h"

namespace quillory {

class TransportRace {
public:
    explicit TransportRace(std::vector<RelayTransport> transports) : trying_(std::move(transports)) {}

    // The relay proved its key on transport: true when that makes it the winner (nothing won
    // before and it was still trying); the caller then gives up every other transport.
    bool authenticated(RelayTransport transport);
    // transport failed before it won; reachedRelay: something answered on it first.
    void failed(RelayTransport transport, AgentError error, bool reachedRelay);

    bool trying(RelayTransport transport) const;
    std::optional<RelayTransport> winner() const { return winner_; }
    // Once no transport is trying and none won: why.
    std::optional<AgentError> error() const;

private:
    std::vector<RelayTransport> trying_;
    std::optional<RelayTransport> winner_;
    std::optional<AgentError> answeredError_;  // the first from a relay that answered
    std::optional<AgentError> lastError_;
};

}  // namespace quillory
