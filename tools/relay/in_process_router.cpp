#include "tools/relay/in_process_router.h"

#include <algorithm>

namespace quillory {

namespace {

std::size_t connectionsAllowed(const PeerAddress& address) {
    return address.side == PeerSide::mac ? 1 : RelayRouter::kMaxAgentConnections;
}

}  // namespace

void InProcessRouter::attach(const PeerAddress& address, Endpoint& endpoint) {
    std::vector<Endpoint*>& endpoints = endpoints_[address];
    if (std::find(endpoints.begin(), endpoints.end(), &endpoint) != endpoints.end()) return;
    endpoints.push_back(&endpoint);
    if (endpoints.size() <= connectionsAllowed(address)) return;
    Endpoint* displaced = endpoints.front();
    endpoints.erase(endpoints.begin());
    displaced->replaced();
}

bool InProcessRouter::detach(const PeerAddress& address, const Endpoint& endpoint) {
    const auto found = endpoints_.find(address);
    if (found == endpoints_.end()) return false;
    std::vector<Endpoint*>& endpoints = found->second;
    const auto position = std::find(endpoints.begin(), endpoints.end(), &endpoint);
    if (position == endpoints.end()) return false;
    endpoints.erase(position);
    if (!endpoints.empty()) return false;
    endpoints_.erase(found);
    return true;
}

bool InProcessRouter::isOnline(const PeerAddress& address) const { return endpoints_.contains(address); }

bool InProcessRouter::deliver(const PeerAddress& address, const std::string& text) {
    const auto found = endpoints_.find(address);
    if (found == endpoints_.end()) return false;
    // A copy: delivering may close a connection, which detaches it from the list.
    const std::vector<Endpoint*> endpoints = found->second;
    for (Endpoint* endpoint : endpoints) endpoint->deliver(text);
    return true;
}

}  // namespace quillory
