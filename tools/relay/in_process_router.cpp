#include "tools/relay/in_process_router.h"

#include <utility>

namespace quillory {

void InProcessRouter::attach(const PeerAddress& address, Endpoint& endpoint) {
    Endpoint* previous = std::exchange(endpoints_[address], &endpoint);
    if (previous != nullptr && previous != &endpoint) previous->replaced();
}

bool InProcessRouter::detach(const PeerAddress& address, const Endpoint& endpoint) {
    const auto found = endpoints_.find(address);
    if (found == endpoints_.end() || found->second != &endpoint) return false;
    endpoints_.erase(found);
    return true;
}

bool InProcessRouter::isOnline(const PeerAddress& address) const { return endpoints_.contains(address); }

bool InProcessRouter::deliver(const PeerAddress& address, const std::string& text) {
    const auto found = endpoints_.find(address);
    if (found == endpoints_.end()) return false;
    found->second->deliver(text);
    return true;
}

}  // namespace quillory
