#pragma once
// The relay's protocol, on both endpoints: the signed hello, authentication of Macs and agents
// (each id bound to its first key), pairing through the tokens Macs announce, routing of sealed
// frames between a Mac and the agents it accepted, revocation, presence and keeping alive.
//
// It also keeps strangers from wearing the relay out: Mac ids, and the ids of agents a Mac has
// accepted, are bound for good in the state file; any other agent's id only in memory, for a
// while (UnpairedAgentIds). One address may hold only so many connections and log in only so
// often (AddressLimits). And agents that no Mac has accepted get at most part of the connection
// limit, so that however many of them come, Macs and paired agents still find room.
//
// It never touches a socket: connections come in through RelayConnection, and every message
// for an authenticated peer goes out through the router, so the same code serves one process or
// several. Everything runs on one thread.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/identity.h"
#include "tools/relay/address_limits.h"
#include "tools/relay/pairing_tokens.h"
#include "tools/relay/relay_connection.h"
#include "tools/relay/relay_router.h"
#include "tools/relay/relay_state_store.h"
#include "tools/relay/server_timers.h"
#include "tools/relay/unpaired_agent_ids.h"

namespace quillory {

class RelayService {
public:
    // Receives one line per event; never frame contents, tokens or keys' secrets.
    using LogLine = std::function<void(std::string_view)>;

    struct Limits {
        // Agents that no Mac has accepted may hold this share of maxConnections at most.
        static constexpr std::size_t kUnpairedAgentShareDivisor = 2;

        std::size_t maxConnections = 1024;            // authenticated at once; BUSY beyond
        std::size_t maxConnectionsPerAddress = 64;    // open at once from one address; BUSY beyond; 0: no limit
        std::size_t maxLoginsPerMinute = 120;         // auth messages from one address; BUSY beyond; 0: no limit
        std::chrono::seconds authLimit{10};           // to authenticate after connecting
        std::chrono::seconds pingInterval{30};        // the Mac drops a link silent for 90 s
        std::chrono::seconds silenceLimit{90};        // a peer that answers no ping for this long is closed
        int maxPairMessages = 5;                      // per connection; TOO_MANY beyond
        std::chrono::seconds maxTokenLifetime{3600};  // a longer ttl is cut to this
        // How long an unpaired agent's id stays its own after its last connection ends: as long
        // as a pairing token can live, so that an agent that went away while pairing still holds
        // its id whenever the Mac answers or the token is used.
        std::chrono::seconds unpairedIdLifetime{3600};

        std::size_t maxUnpairedAgents() const {
            return std::max<std::size_t>(1, maxConnections / kUnpairedAgentShareDivisor);
        }
    };

    RelayService(Ed25519PrivateKey key, RelayStateStore& state, RelayRouter& router,
                 std::shared_ptr<ServerTimers> timers, LogLine log, Limits limits);
    RelayService(const RelayService&) = delete;
    RelayService& operator=(const RelayService&) = delete;
    ~RelayService();

    // A connection has opened; it is greeted with hello (or closed, for a path that is neither
    // endpoint's). The connection must stay valid until closed() is called for it.
    void open(RelayConnection& connection);
    // One message the connection received (binary messages too: they hold the same JSON).
    void receive(RelayConnection& connection, std::string_view text);
    // The connection has closed; the service lets go of it.
    void closed(RelayConnection& connection);
    // Closes every connection, for a clean stop.
    void closeAll();

    // Base64URL of the relay's Ed25519 public key.
    const std::string& publicKey() const { return publicKey_; }
    std::size_t connectionCount() const { return peers_.size(); }

private:
    class Peer;
    struct PendingPairing {
        std::string agentEdPub;
        std::string agentXPub;
        std::string agentName;
    };
    // What an authenticated connection counts as against the connection limit. It is known only
    // once the peer has said who it is, so it is decided at login and kept until the connection
    // closes (an agent accepted meanwhile still counts as unpaired until it reconnects).
    enum class Place { mac, pairedAgent, unpairedAgent };

    void holdUnpairedAgentsOfTheFile();
    void greet(Peer& peer);
    void receiveFromMac(Peer& peer, std::string_view text);
    void receiveFromAgent(Peer& peer, std::string_view text);
    void authenticate(Peer& peer, const std::string& id, const std::string& edPub, const std::string& xPub,
                      const std::string& name, const std::string& sig, std::int64_t ts);
    // Why the members of an auth cannot be used; empty when they can.
    std::string badAuthMembers(const Peer& peer, const std::string& id, const std::string& xPub,
                               const std::string& name) const;
    Place placeOf(const PeerAddress& address) const;
    // Why a peer of place at address finds no room; empty when it does.
    std::string noRoom(Place place, const PeerAddress& address) const;
    void takePlace(Peer& peer, Place place);
    void releasePlace(const Peer& peer);
    RelayStateStore::Binding bindId(const PeerAddress& address, const std::string& edPub, std::string& error);
    // The key address's id is bound to, for good or for now; null when it is free.
    const std::string* boundKey(const PeerAddress& address) const;
    // Completes the login of a peer whose id is bound: ok, and presence both ways.
    void admit(Peer& peer);
    Peer* findPeer(std::uint64_t serial);
    void announcePresence(Peer& peer, bool online);
    void pingAll();
    void sweep();

    void openPairing(Peer& mac, const std::string& token, std::int64_t ttl);
    void decidePairing(Peer& mac, const std::string& agentId, bool allow);
    void announcePairing(const std::string& macId, const std::string& agentId);
    void revokePairing(Peer& mac, const std::string& agentId);
    void requestPairing(Peer& agent, const std::string& token, const std::string& macId);

    // Carries a frame from sender to its peer to, in recv (none when it cannot be written).
    void forward(Peer& sender, std::string_view to, const std::optional<std::string>& recv);
    void macSend(Peer& mac, const std::string& to, const std::optional<std::string>& recv);
    void agentSend(Peer& agent, const std::string& to, const std::optional<std::string>& recv);

    template <typename Message>
    void send(Peer& peer, const Message& message);
    template <typename Message>
    bool deliver(const PeerAddress& address, const Message& message);
    void refuse(Peer& peer, std::string_view code, std::string msg, std::string to = {});
    // Answers err code and closes the connection.
    void refuseAndClose(Peer& peer, std::string_view code, std::string msg);
    // Answers BUSY and closes a connection that has not been let in.
    static void refuseConnection(RelayConnection& connection, std::string msg);
    void close(Peer& peer, QWebSocketProtocol::CloseCode code, const std::string& reason);
    void log(const std::string& line) const;
    void logStateError(const std::string& error) const;

    const Ed25519PrivateKey key_;
    const std::string publicKey_;
    RelayStateStore& state_;
    RelayRouter& router_;
    const std::shared_ptr<ServerTimers> timers_;
    const LogLine log_;
    const Limits limits_;

    std::map<const RelayConnection*, std::unique_ptr<Peer>> peers_;
    std::uint64_t lastSerial_ = 0;
    std::size_t places_ = 0;          // peers counted against maxConnections
    std::size_t unpairedPlaces_ = 0;  // of which agents no Mac had accepted
    AddressLimits addressLimits_;
    UnpairedAgentIds unpaired_;
    PairingTokens tokens_;
    std::map<std::pair<std::string, std::string>, PendingPairing> pending_;  // by (Mac id, agent id)
    std::unique_ptr<ServerTimers::Timer> pings_;
    std::unique_ptr<ServerTimers::Timer> sweeps_;
    // Tasks that wait for the state file hold it weakly, and do nothing once the service is gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace quillory
