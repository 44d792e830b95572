#include "tools/agent/transport_race.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillory {
namespace {

using enum RelayTransport;

// What happens on one transport, in the order it happens.
struct Event {
    enum Kind { authenticates, fails, answersAndFails } kind;
    RelayTransport transport;
    std::string error = {};
};

struct Outcome {
    std::optional<RelayTransport> winner;
    std::optional<std::string> error;  // its message
};

Outcome race(const std::vector<RelayTransport>& transports, const std::vector<Event>& events) {
    TransportRace race(transports);
    for (const Event& event : events) {
        if (event.kind == Event::authenticates) {
            race.authenticated(event.transport);
        } else {
            race.failed(event.transport, {AgentFailure::unavailable, event.error}, event.kind == Event::answersAndFails);
        }
    }
    const std::optional<AgentError> error = race.error();
    return {race.winner(), error ? std::optional(error->message) : std::nullopt};
}

TEST(TransportRaceTest, TheFirstTransportWhoseRelayProvesItsKeyWins) {
    struct Case {
        std::string name;
        std::vector<Event> events;
        std::optional<RelayTransport> winner;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"plain first", {{Event::authenticates, plain}, {Event::authenticates, secure}}, plain, std::nullopt},
        {"secure first", {{Event::authenticates, secure}, {Event::authenticates, plain}}, secure, std::nullopt},
        // A path that blocks or garbles one transport does not keep the agent from the other.
        {"one never reaches a relay", {{Event::fails, secure, "refused"}, {Event::authenticates, plain}}, plain,
         std::nullopt},
        {"one meets a relay with another key", {{Event::answersAndFails, plain, "wrong key"}, {Event::authenticates, secure}},
         secure, std::nullopt},
        {"a failure after the other won changes nothing",
         {{Event::authenticates, secure}, {Event::answersAndFails, plain, "wrong key"}}, secure, std::nullopt},
        {"one failed, one still trying", {{Event::fails, secure, "refused"}}, std::nullopt, std::nullopt},
        {"still trying", {}, std::nullopt, std::nullopt},
        // When none wins, a relay that answered says more than a connection that reached none.
        {"both fail, one answered",
         {{Event::answersAndFails, plain, "wrong key"}, {Event::fails, secure, "TLS handshake failed"}}, std::nullopt,
         "wrong key"},
        {"both fail, the first to answer is told",
         {{Event::answersAndFails, secure, "busy"}, {Event::answersAndFails, plain, "wrong key"}}, std::nullopt, "busy"},
        {"both fail, neither answered", {{Event::fails, plain, "refused"}, {Event::fails, secure, "timed out"}},
         std::nullopt, "timed out"},
        {"a transport's second report is not a second failure",
         {{Event::fails, secure, "refused"}, {Event::fails, secure, "again"}}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const Outcome outcome = race({secure, plain}, c.events);
        EXPECT_EQ(outcome.winner, c.winner) << c.name;
        EXPECT_EQ(outcome.error, c.error) << c.name;
    }
}

TEST(TransportRaceTest, ATransportNotInTheRaceNeverWins) {
    EXPECT_EQ(race({plain}, {{Event::authenticates, secure}}).winner, std::nullopt);
    EXPECT_EQ(race({plain}, {{Event::fails, plain, "refused"}, {Event::authenticates, plain}}).winner, std::nullopt);
}

}  // namespace
}  // namespace quillory
