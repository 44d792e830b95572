#include "tools/agent/transport_race.h"

#include <algorithm>

namespace quillory {

bool TransportRace::authenticated(RelayTransport transport) {
    if (winner_ || !trying(transport)) return false;
    winner_ = transport;
    trying_.clear();
    return true;
}

void TransportRace::failed(RelayTransport transport, AgentError error, bool reachedRelay) {
    if (!trying(transport)) return;
    std::erase(trying_, transport);
    if (reachedRelay && !answeredError_) answeredError_ = error;
    lastError_ = std::move(error);
}

bool TransportRace::trying(RelayTransport transport) const {
    return std::find(trying_.begin(), trying_.end(), transport) != trying_.end();
}

std::optional<AgentError> TransportRace::error() const {
    if (winner_ || !trying_.empty()) return std::nullopt;
    if (answeredError_) return answeredError_;
    return lastError_;
}

}  // namespace quillory
