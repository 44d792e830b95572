#pragma once
// The router of a relay that is one process: a table from address to its endpoints, oldest first.

#include <map>
#include <vector>

#include "tools/relay/relay_router.h"

namespace quillory {

class InProcessRouter final : public RelayRouter {
public:
    void attach(const PeerAddress& address, Endpoint& endpoint) override;
    bool detach(const PeerAddress& address, const Endpoint& endpoint) override;
    bool isOnline(const PeerAddress& address) const override;
    bool deliver(const PeerAddress& address, const std::string& text) override;

private:
    std::map<PeerAddress, std::vector<Endpoint*>> endpoints_;
};

}  // namespace quillory
