// quillory-relay's command line.

#include "tools/relay/relay_options.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <string>
#include <vector>

#include "tests/support/qt_application.h"

namespace quillory {
namespace {

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QCoreApplication>("relay_options_test"));

ParsedRelayOptions parse(const std::vector<const char*>& arguments) {
    QStringList list{"quillory-relay"};
    for (const char* argument : arguments) list.append(argument);
    return RelayOptions::parse(list);
}

TEST(RelayOptionsTest, DefaultsFollowTheDataHome) {
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    const ParsedRelayOptions parsed = parse({});
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->host, QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(parsed.options->port, 8443);
    EXPECT_EQ(parsed.options->keyPath, "/srv/data/quillory-relay/relay.key");
    EXPECT_EQ(parsed.options->statePath, "/srv/data/quillory-relay/state.json");
    EXPECT_FALSE(parsed.options->tlsCertificate);
    EXPECT_FALSE(parsed.options->printKey);
    EXPECT_EQ(parsed.options->maxConnections, 1024u);
    EXPECT_EQ(parsed.options->maxConnectionsPerAddress, 64u);
    EXPECT_EQ(parsed.options->maxLoginsPerMinute, 120u);
}

TEST(RelayOptionsTest, EveryOptionIsRead) {
    const ParsedRelayOptions parsed =
        parse({"--listen", "0.0.0.0:9000", "--tls-cert", "c.pem", "--tls-key=k.pem", "--key", "/k", "--state", "s.json",
               "--max-connections", "5", "--max-connections-per-address", "7", "--max-logins-per-minute=0",
               "--print-key"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->host, QHostAddress(QHostAddress::AnyIPv4));
    EXPECT_EQ(parsed.options->port, 9000);
    EXPECT_EQ(parsed.options->tlsCertificate, "c.pem");
    EXPECT_EQ(parsed.options->tlsKey, "k.pem");
    EXPECT_EQ(parsed.options->keyPath, "/k");
    EXPECT_EQ(parsed.options->statePath, "s.json");
    EXPECT_EQ(parsed.options->maxConnections, 5u);
    EXPECT_EQ(parsed.options->maxConnectionsPerAddress, 7u);
    EXPECT_EQ(parsed.options->maxLoginsPerMinute, 0u);
    EXPECT_TRUE(parsed.options->printKey);
}

TEST(RelayOptionsTest, ListenAddresses) {
    struct Case {
        const char* text;
        std::optional<QHostAddress> host;
        quint16 port;
    };
    const Case cases[] = {
        {"127.0.0.1:0", QHostAddress(QHostAddress::LocalHost), 0},
        {"localhost:8443", QHostAddress(QHostAddress::LocalHost), 8443},
        {"[::1]:443", QHostAddress(QHostAddress::LocalHostIPv6), 443},
        {"[::]:65535", QHostAddress(QHostAddress::AnyIPv6), 65535},
        {"127.0.0.1", std::nullopt, 0},
        {"127.0.0.1:65536", std::nullopt, 0},
        {"127.0.0.1:-1", std::nullopt, 0},
        {":8443", std::nullopt, 0},
        {"relay.example.com:8443", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedRelayOptions parsed = parse({"--listen", c.text});
        if (!c.host) {
            EXPECT_FALSE(parsed.options);
            EXPECT_NE(parsed.error.find("--listen"), std::string::npos) << parsed.error;
            continue;
        }
        ASSERT_TRUE(parsed.options) << parsed.error;
        EXPECT_EQ(parsed.options->host, *c.host);
        EXPECT_EQ(parsed.options->port, c.port);
    }
}

TEST(RelayOptionsTest, MistakesAreErrorsAndHelpIsHelp) {
    const std::vector<std::vector<const char*>> mistakes = {
        {"--tls-cert", "c.pem"},
        {"--tls-key", "k.pem"},
        {"--max-connections", "0"},
        {"--max-connections", "many"},
        {"--max-connections-per-address", "some"},
        {"--max-logins-per-minute", "-1"},
        {"--frobnicate"},
        {"--listen"},
        {"extra"},
    };
    for (const auto& arguments : mistakes) {
        SCOPED_TRACE(arguments.front());
        const ParsedRelayOptions parsed = parse(arguments);
        EXPECT_FALSE(parsed.options);
        EXPECT_FALSE(parsed.help);
        EXPECT_FALSE(parsed.error.empty());
    }
    const ParsedRelayOptions help = parse({"--help"});
    ASSERT_TRUE(help.help);
    for (const char* option : {"--listen", "--tls-cert", "--tls-key", "--key", "--state", "--print-key",
                               "--max-connections", "--max-connections-per-address", "--max-logins-per-minute"}) {
        EXPECT_NE(help.help->find(option), std::string::npos) << option;
    }
}

}  // namespace
}  // namespace quillory
