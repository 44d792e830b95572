#pragma once
// How much one network address may take of the relay: connections open at once (authenticated
// or not) and logins (auth messages) in any minute. A peer over either limit is told BUSY.
//
// Peers are counted by address group: an IPv4 address, or the /64 network of an IPv6 address (a
// single subscriber usually holds a whole /64 and can pick any address in it). Loopback peers
// are not limited: they are this machine, typically a TLS proxy in front of the relay through
// which every client arrives with the same address, and a proxy limits its clients itself.
//
// A limit of 0 means no limit.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillory {

class AddressLimits {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kLoginWindow{60};

    AddressLimits(std::size_t maxConnections, std::size_t maxLoginsPerWindow)
        : maxConnections_(maxConnections), maxLogins_(maxLoginsPerWindow) {}

    // The group a peer at address counts in; none for a loopback peer, which is not limited.
    static std::optional<std::string> groupOf(std::string_view address);

    // Counts a connection of group; false, counting nothing, when the group is at its limit.
    bool connect(const std::string& group);
    // A connection that connect() counted has closed.
    void disconnect(const std::string& group);
    // Counts a login of group at now; false, counting nothing, when the group has logged in its
    // limit within the window before now.
    bool login(const std::string& group, Clock::time_point now);
    // Forgets logins that have left the window (and groups with none).
    void forgetOldLogins(Clock::time_point now);

private:
    const std::size_t maxConnections_;
    const std::size_t maxLogins_;
    std::map<std::string, std::size_t> connections_;
    std::map<std::string, std::deque<Clock::time_point>> logins_;  // oldest first
};

}  // namespace quillory
