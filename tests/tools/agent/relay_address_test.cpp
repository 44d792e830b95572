#include "tools/agent/relay_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillory {
namespace {

TEST(RelayAddressTest, ReadsTheEndpointsOfPairingCodes) {
    struct Case {
        std::string endpoint;
        std::optional<RelayAddress> address;
    };
    const std::vector<Case> cases = {
        {"relay.example.com:9000", RelayAddress{"relay.example.com", 9000}},
        {"relay.example.com", RelayAddress{"relay.example.com", 8443}},
        {"127.0.0.1:8443", RelayAddress{"127.0.0.1", 8443}},
        {"[::1]:7000", RelayAddress{"::1", 7000}},
        {"[::1]", RelayAddress{"::1", 8443}},
        {"fe80::1", RelayAddress{"fe80::1", 8443}},
        {"", std::nullopt},
        {":8443", std::nullopt},
        {"host:", std::nullopt},
        {"host:0", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:80x", std::nullopt},
        {"[::1", std::nullopt},
        {"[::1]x", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(RelayAddress::parse(c.endpoint), c.address) << c.endpoint;
}

// A loopback relay is reached over ws:// alone, never after a TLS handshake that waits to fail;
// elsewhere ws:// races beside wss:// only when the user allowed it.
TEST(RelayAddressTest, PlainConnectionsOnlyForLoopbackOrWhenAllowed) {
    using enum RelayTransport;
    struct Case {
        std::string host;
        std::optional<RelayTransport> remembered;
        bool plainAllowed;
        std::vector<RelayTransport> tried;
    };
    const std::vector<Case> cases = {
        {"relay.example.com", std::nullopt, false, {secure}},
        {"relay.example.com", std::nullopt, true, {secure, plain}},
        {"127.0.0.1", std::nullopt, false, {plain}},
        {"127.8.9.10", std::nullopt, true, {plain}},
        {"::1", std::nullopt, false, {plain}},
        {"localhost", std::nullopt, false, {plain}},
        {"10.0.0.1", std::nullopt, false, {secure}},
        {"::ffff:127.0.0.1", std::nullopt, false, {plain}},
        {"128.0.0.1", std::nullopt, false, {secure}},
        {"localhost.example.com", std::nullopt, false, {secure}},
        {"127.0.0.1", secure, false, {secure}},
        {"relay.example.com", plain, false, {plain}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transportsToTry(RelayAddress{c.host, 8443}, c.remembered, c.plainAllowed), c.tried) << c.host;
    }
}

TEST(RelayAddressTest, AgentsConnectAtTheirPath) {
    EXPECT_EQ(RelayAddress({"relay.example.com", 9000}).agentUrl(RelayTransport::secure).toString().toStdString(),
              "wss://relay.example.com:9000/v1/agent");
    EXPECT_EQ(RelayAddress({"::1", 7000}).agentUrl(RelayTransport::plain).toString().toStdString(), "ws://[::1]:7000/v1/agent");
    EXPECT_EQ(RelayAddress({"::1", 7000}).text(), "[::1]:7000");
}

}  // namespace
}  // namespace quillory
