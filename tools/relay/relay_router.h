#pragma once
// Who is connected where, and delivery of a message to a Mac or agent by id. The protocol code
// only ever reaches a peer through this interface, so a relay of several processes can route
// through a message bus (Redis pub/sub keyed by peer, say) without touching the protocol:
// attach subscribes, deliver publishes, isOnline asks the bus's presence record.

#include <compare>
#include <cstddef>
#include <string>

namespace quillory {

enum class PeerSide { mac, agent };

// A peer's address on the relay: its side and its id (a Mac and an agent may share an id).
struct PeerAddress {
    PeerSide side = PeerSide::mac;
    std::string id;
    auto operator<=>(const PeerAddress&) const = default;
};

class RelayRouter {
public:
    // Where the router hands what it delivers to one authenticated connection.
    class Endpoint {
    public:
        virtual ~Endpoint() = default;
        // One message, already encoded, for the peer.
        virtual void deliver(const std::string& text) = 0;
        // A newer connection has taken this one's address; this one must close.
        virtual void replaced() = 0;
    };

    virtual ~RelayRouter() = default;

    // A Mac has one connection: a newer one replaces it. An agent may run several commands at
    // once, each with a connection of its own, up to this many; every one of them gets what is
    // delivered to the agent, and takes from it only the replies to its own requests (their
    // ids are sealed inside the frames, out of the relay's sight).
    static constexpr std::size_t kMaxAgentConnections = 8;

    // Makes endpoint a connection of the address. The endpoint it displaces (a Mac's earlier
    // one, an agent's oldest beyond kMaxAgentConnections) is told replaced() after the new one
    // is in place, so it cannot detach the new one.
    virtual void attach(const PeerAddress& address, Endpoint& endpoint) = 0;
    // Forgets endpoint; nothing happens when it is no longer one of the address's. True when
    // it was the address's last connection (so the peer has gone offline).
    virtual bool detach(const PeerAddress& address, const Endpoint& endpoint) = 0;
    virtual bool isOnline(const PeerAddress& address) const = 0;
    // Hands text to each of the address's connections; false when it has none.
    virtual bool deliver(const PeerAddress& address, const std::string& text) = 0;
};

}  // namespace quillory
