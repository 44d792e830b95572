#include "tools/relay/address_limits.h"

#include <QHostAddress>

#include <cstring>
#include <iterator>

namespace quillory {

namespace {

constexpr std::size_t kIPv6NetworkBytes = 8;  // a /64
constexpr const char* kIPv6NetworkSuffix = "/64";

void dropOutside(std::deque<AddressLimits::Clock::time_point>& times, AddressLimits::Clock::time_point now) {
    while (!times.empty() && now - times.front() >= AddressLimits::kLoginWindow) times.pop_front();
}

}  // namespace

std::optional<std::string> AddressLimits::groupOf(std::string_view address) {
    const QHostAddress host(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())));
    if (host.isLoopback()) return std::nullopt;
    if (host.protocol() != QAbstractSocket::IPv6Protocol) return std::string(address);
    const Q_IPV6ADDR full = host.toIPv6Address();
    Q_IPV6ADDR network{};
    std::memcpy(network.c, full.c, kIPv6NetworkBytes);
    return QHostAddress(network).toString().toStdString() + kIPv6NetworkSuffix;
}

bool AddressLimits::connect(const std::string& group) {
    if (maxConnections_ == 0) return true;
    std::size_t& open = connections_[group];
    if (open >= maxConnections_) return false;
    open += 1;
    return true;
}

void AddressLimits::disconnect(const std::string& group) {
    const auto found = connections_.find(group);
    if (found == connections_.end()) return;
    found->second -= 1;
    if (found->second == 0) connections_.erase(found);
}

bool AddressLimits::login(const std::string& group, Clock::time_point now) {
    if (maxLogins_ == 0) return true;
    std::deque<Clock::time_point>& times = logins_[group];
    dropOutside(times, now);
    if (times.size() >= maxLogins_) return false;
    times.push_back(now);
    return true;
}

void AddressLimits::forgetOldLogins(Clock::time_point now) {
    for (auto group = logins_.begin(); group != logins_.end();) {
        dropOutside(group->second, now);
        group = group->second.empty() ? logins_.erase(group) : std::next(group);
    }
}

}  // namespace quillory
