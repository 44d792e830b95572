// quillory-relay's protocol on its own, through connections the test plays: from any network
// address, down to what a peer is not sent at all, on a manual clock, with the state file on a
// real disk and its writes finishing when the test says so.

#include "tools/relay/relay_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "core/relay_messages.h"
#include "tests/support/file_text.h"
#include "tests/support/manual_relay_timers.h"
#include "tests/support/temp_directory.h"
#include "tests/tools/relay/relay_links.h"
#include "tools/relay/in_process_router.h"
#include "core/private_file.h"
#include "tools/relay/relay_state_store.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using testing::keyText;
using testing::signature;
namespace Codes = RelayErrorCodes;

constexpr const char* kAddress = "203.0.113.7";
constexpr std::int64_t kAuthTime = 1'800'000'000'000;

// Hours pass here for lifetimes and windows; pings and silences are the server test's.
RelayService::Limits withoutPings() {
    RelayService::Limits limits;
    limits.pingInterval = 1000h;
    limits.silenceLimit = 1000h;
    return limits;
}

// A message's "t", followed by its code for an err.
std::string kindOf(const std::string& text) {
    const std::optional<JSONValue> message = JSONValue::parse(text);
    std::string kind = *(*message)["t"]->stringValue();
    if (kind == "err") kind += " " + *(*message)["code"]->stringValue();
    return kind;
}

// The key state binds address's id to; empty when none.
std::string boundKey(const RelayStateStore& state, const PeerAddress& address) {
    const std::string* key = state.keyOf(address);
    return key ? *key : std::string();
}

// A connection played by the test: it keeps what the relay sends it and how the relay closed it.
// The relay hears that it closed only when the test hangs up.
class PlayedConnection final : public RelayConnection {
public:
    PlayedConnection(PeerSide side, std::string address) : side_(side), address_(std::move(address)) {}

    std::string path() const override {
        return std::string(side_ == PeerSide::mac ? RelayMessages::macPath : RelayMessages::agentPath);
    }
    std::string peerAddress() const override { return address_; }
    void sendText(const std::string& text) override {
        EXPECT_FALSE(closeCode) << "sent on a closed connection: " << text;
        sent.push_back(text);
    }
    void close(QWebSocketProtocol::CloseCode code, const std::string&) override { closeCode = code; }

    // The answer to the login: the first message after hello, as kindOf() gives it; empty when
    // none came.
    std::string loginAnswer() const {
        const auto answer =
            std::find_if(sent.begin(), sent.end(), [](const std::string& text) { return kindOf(text) != "hello"; });
        return answer == sent.end() ? std::string() : kindOf(*answer);
    }
    std::string last() const { return sent.empty() ? std::string() : kindOf(sent.back()); }
    std::size_t count(std::string_view kind) const {
        return static_cast<std::size_t>(
            std::count_if(sent.begin(), sent.end(), [&](const std::string& text) { return kindOf(text) == kind; }));
    }
    std::string nonce() const {
        return std::get<HelloMessage>(*RelayCodec::decode(sent.front())).nonce;
    }

    std::vector<std::string> sent;
    std::optional<QWebSocketProtocol::CloseCode> closeCode;

private:
    const PeerSide side_;
    const std::string address_;
};

// A Mac or an agent: an id and its keys.
struct Party {
    PeerSide side;
    std::string id;
    Ed25519PrivateKey ed = Ed25519PrivateKey::generate();
    X25519PrivateKey x = X25519PrivateKey::generate();

    std::string edPub() const { return keyText(ed.publicKey()); }
    std::string xPub() const { return keyText(x.publicKey()); }
};

// The state file's writes, held until the test finishes them: what is on disk before that is
// what a relay started after a crash would read.
class HeldWriter final : public RelayStateStore::Writer {
public:
    explicit HeldWriter(std::filesystem::path path) : path_(std::move(path)) {}

    void write(std::string contents, Done done) override { held_.push_back({std::move(contents), std::move(done)}); }

    std::size_t holding() const { return held_.size(); }
    // Writes and reports every write held, and those that their reports start.
    void finishAll() {
        while (!held_.empty()) {
            auto [contents, done] = std::move(held_.front());
            held_.pop_front();
            done(PrivateFile::write(path_, contents));
        }
    }

private:
    const std::filesystem::path path_;
    std::deque<std::pair<std::string, Done>> held_;
};

class RelayServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        start();
    }
    void TearDown() override {
        service_.reset();
        state_.reset();
    }

    // A relay on the fixture's limits and clock, with the state in the file.
    void start() {
        service_.reset();
        state_.reset();
        std::string error;
        std::optional<RelayStateStore> loaded = RelayStateStore::load(statePath(), error);
        ASSERT_TRUE(loaded) << error;
        state_ = std::make_unique<RelayStateStore>(std::move(*loaded));
        auto writer = std::make_unique<HeldWriter>(statePath());
        writer_ = writer.get();
        const auto log = [this](std::string_view line) { log_.emplace_back(line); };
        state_->saveInBackground(std::move(writer), timers_, log);
        service_ =
            std::make_unique<RelayService>(Ed25519PrivateKey::generate(), *state_, router_, timers_, log, limits_);
    }
    std::filesystem::path statePath() const { return root_.path() / "state.json"; }
    // What a relay started now, after a crash, would find in the file.
    RelayStateStore stateOnDisk() const {
        std::string error;
        std::optional<RelayStateStore> loaded = RelayStateStore::load(statePath(), error);
        EXPECT_TRUE(loaded) << error;
        // An empty state when the file cannot be read, so that the checks fail and go on.
        return loaded ? std::move(*loaded) : std::move(*RelayStateStore::load(root_.path() / "missing", error));
    }
    bool fileNames(const std::string& id) const { return testing::fileText(statePath()).find(id) != std::string::npos; }

    PlayedConnection& open(PeerSide side, const std::string& address = kAddress) {
        connections_.push_back(std::make_unique<PlayedConnection>(side, address));
        service_->open(*connections_.back());
        return *connections_.back();
    }
    void hangUp(PlayedConnection& connection) { service_->closed(connection); }

    // Answers connection's hello with party's signed auth, presenting xPub instead of party's
    // own when given.
    void sendAuth(PlayedConnection& connection, const Party& party, const std::string& xPub = {}) {
        const std::string signed_ =
            signature(party.ed, RelayCodec::authPayload(party.id, connection.nonce(), kAuthTime));
        const std::string presented = xPub.empty() ? party.xPub() : xPub;
        const std::optional<std::string> text =
            party.side == PeerSide::mac
                ? RelayCodec::encode(AuthMessage{party.id, party.edPub(), presented, "Mac", signed_, kAuthTime})
                : RelayCodec::encode(AgentAuthMessage{party.id, party.edPub(), presented, "Agent", signed_, kAuthTime});
        service_->receive(connection, *text);
    }
    // A connection of party from address that has logged in (with every write finished); what
    // the relay answered is its loginAnswer().
    PlayedConnection& login(const Party& party, const std::string& address = kAddress, const std::string& xPub = {}) {
        PlayedConnection& connection = open(party.side, address);
        sendAuth(connection, party, xPub);
        writer_->finishAll();
        return connection;
    }
    template <typename Message>
    void say(PlayedConnection& connection, const Message& message) {
        service_->receive(connection, *RelayCodec::encode(message));
    }
    // agent asks mac (both logged in) to pair, and mac answers allow; every write finishes.
    void pair(PlayedConnection& mac, const Party& macParty, PlayedConnection& agent, bool allow) {
        const std::string token = "token-" + std::to_string(++tokens_);
        say(mac, PairOpenMessage{token, 600});
        say(agent, PairMessage{token, macParty.id});
        ASSERT_EQ(mac.last(), "pair.request");
        say(mac, PairDecideMessage{std::get<PairRequestMessage>(*RelayCodec::decode(mac.sent.back())).agentId, allow});
        writer_->finishAll();
        ASSERT_EQ(agent.count("paired"), 1u);
    }

    testing::TemporaryDirectory root_;
    std::shared_ptr<testing::ManualRelayTimers> clock_ = std::make_shared<testing::ManualRelayTimers>();
    std::shared_ptr<testing::ManualServerTimers> timers_ = std::make_shared<testing::ManualServerTimers>(clock_);
    RelayService::Limits limits_ = withoutPings();
    InProcessRouter router_;
    std::unique_ptr<RelayStateStore> state_;
    HeldWriter* writer_ = nullptr;
    std::unique_ptr<RelayService> service_;
    std::vector<std::unique_ptr<PlayedConnection>> connections_;
    std::vector<std::string> log_;
    int tokens_ = 0;
};

// ---- ids and keys ----------------------------------------------------------------------------

// The key an id is bound to is the one that signs, Ed25519: presenting the owner's X25519 key
// with another signing key is an impostor, and the owner may present a new X25519 key.
TEST_F(RelayServiceTest, AnIdIsBoundToItsSigningKeyNotItsAgreementKey) {
    const Party mac{PeerSide::mac, "mac-victim"};
    const Party unpaired{PeerSide::agent, "agent-unpaired"};
    const Party paired{PeerSide::agent, "agent-paired"};
    PlayedConnection& macConnection = login(mac);
    ASSERT_EQ(login(unpaired).loginAnswer(), "ok");
    PlayedConnection& pairedConnection = login(paired);
    ASSERT_NO_FATAL_FAILURE(pair(macConnection, mac, pairedConnection, true));

    struct Case {
        std::string name;
        const Party& victim;
        bool ownSigningKey;
        std::string answer;
    };
    const Case cases[] = {
        {"a Mac's xPub with another signing key", mac, false, "err " + std::string(Codes::banned)},
        {"an unpaired agent's xPub with another signing key", unpaired, false, "err " + std::string(Codes::idTaken)},
        {"a paired agent's xPub with another signing key", paired, false, "err " + std::string(Codes::idTaken)},
        {"a Mac's own signing key with a new xPub", mac, true, "ok"},
        {"an unpaired agent's own signing key with a new xPub", unpaired, true, "ok"},
        {"a paired agent's own signing key with a new xPub", paired, true, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Party presenting{c.victim.side, c.victim.id};
        if (c.ownSigningKey) presenting.ed = c.victim.ed;
        const std::string xPub = c.ownSigningKey ? presenting.xPub() : c.victim.xPub();
        PlayedConnection& connection = login(presenting, kAddress, xPub);
        EXPECT_EQ(connection.loginAnswer(), c.answer);
        hangUp(connection);
    }
}

// Frames from a Mac reach only agents it accepted and has not revoked; any other agent that is
// online hears nothing of them, whatever form the send came in.
TEST_F(RelayServiceTest, AMacsFramesReachOnlyTheAgentsItAccepted) {
    const Party mac{PeerSide::mac, "mac-sender"};
    const Party otherMac{PeerSide::mac, "mac-other"};
    PlayedConnection& macConnection = login(mac);
    PlayedConnection& otherMacConnection = login(otherMac);

    const Party paired{PeerSide::agent, "agent-paired"};
    PlayedConnection& pairedConnection = login(paired);
    ASSERT_NO_FATAL_FAILURE(pair(macConnection, mac, pairedConnection, true));

    struct Stranger {
        std::string name;
        std::function<void(PlayedConnection&)> history;
    };
    const Stranger strangers[] = {
        {"agent-never", [](PlayedConnection&) {}},
        {"agent-refused", [&](PlayedConnection& agent) { pair(macConnection, mac, agent, false); }},
        {"agent-revoked",
         [&](PlayedConnection& agent) {
             pair(macConnection, mac, agent, true);
             say(macConnection, PairRevokeMessage{"agent-revoked"});
             ASSERT_EQ(agent.last(), "revoked");
         }},
        {"agent-of-another-mac", [&](PlayedConnection& agent) { pair(otherMacConnection, otherMac, agent, true); }},
    };
    std::vector<PlayedConnection*> strangerConnections;
    for (const Stranger& stranger : strangers) {
        SCOPED_TRACE(stranger.name);
        PlayedConnection& agent = login(Party{PeerSide::agent, stranger.name});
        ASSERT_NO_FATAL_FAILURE(stranger.history(agent));
        strangerConnections.push_back(&agent);
    }

    // The form senders write (forwarded without being read into a record) and another.
    const auto forms = [](const std::string& to) {
        return std::vector<std::string>{
            *RelayCodec::encode(SendMessage{to, "QUJDRA", 7}),
            R"({"t":"send", "to":")" + to + R"(", "body":"QUJDRA", "n":8})",
        };
    };
    for (const Stranger& stranger : strangers) {
        for (const std::string& text : forms(stranger.name)) service_->receive(macConnection, text);
    }
    for (const std::string& text : forms(paired.id)) service_->receive(macConnection, text);

    for (std::size_t i = 0; i < strangerConnections.size(); ++i) {
        SCOPED_TRACE(strangers[i].name);
        EXPECT_EQ(strangerConnections[i]->count("recv"), 0u);
    }
    EXPECT_EQ(pairedConnection.count("recv"), 2u);
}

// ---- limits per address ------------------------------------------------------------------------

TEST_F(RelayServiceTest, AnAddressHoldsOnlySoManyConnectionsAtOnce) {
    limits_.maxConnectionsPerAddress = 2;
    ASSERT_NO_FATAL_FAILURE(start());

    struct Case {
        std::string address;
        std::string answer;
    };
    const std::string busy = "err " + std::string(Codes::busy);
    const Case cases[] = {
        {kAddress, "hello"},
        {kAddress, "hello"},
        {kAddress, busy},
        {"203.0.113.8", "hello"},
        {"2001:db8::1", "hello"},
        {"2001:db8::ffff:2", "hello"},
        {"2001:db8::3", busy},  // the same /64
        {"2001:db8:0:1::1", "hello"},
        {"127.0.0.1", "hello"},  // loopback: a proxy in front, never limited
        {"127.0.0.1", "hello"},
        {"127.0.0.1", "hello"},
        {"::1", "hello"},
        {"::1", "hello"},
        {"::1", "hello"},
    };
    std::vector<PlayedConnection*> first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        PlayedConnection& connection = open(PeerSide::agent, c.address);
        EXPECT_EQ(connection.last(), c.answer);
        EXPECT_EQ(connection.closeCode.has_value(), c.answer == busy);
        if (c.address == kAddress && c.answer == "hello") first.push_back(&connection);
    }

    // A connection that closes makes room for another.
    hangUp(*first.front());
    EXPECT_EQ(open(PeerSide::mac, kAddress).last(), "hello");
    EXPECT_EQ(open(PeerSide::mac, kAddress).last(), busy);
}

TEST_F(RelayServiceTest, AnAddressLogsInOnlySoOftenAMinute) {
    limits_.maxLoginsPerMinute = 3;
    ASSERT_NO_FATAL_FAILURE(start());
    int made = 0;
    const auto loginFrom = [&](const std::string& address) {
        PlayedConnection& connection = login(Party{PeerSide::agent, "agent-" + std::to_string(++made)}, address);
        hangUp(connection);
        return connection.loginAnswer();
    };
    const std::string busy = "err " + std::string(Codes::busy);

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(loginFrom(kAddress), "ok");
        clock_->advance(10s);
    }
    // Three logins in the last 30 s: the fourth waits until the first is a minute old.
    EXPECT_EQ(loginFrom(kAddress), busy);
    EXPECT_EQ(loginFrom("2001:db8::1"), "ok");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(loginFrom("127.0.0.1"), "ok");
    clock_->advance(29s);
    EXPECT_EQ(loginFrom(kAddress), busy);
    clock_->advance(1s);
    EXPECT_EQ(loginFrom(kAddress), "ok");
    EXPECT_EQ(loginFrom(kAddress), busy);
}

// ---- what is kept, and for how long ----------------------------------------------------------------

TEST_F(RelayServiceTest, AnUnpairedAgentsIdLapsesAnHourAfterItsLastConnectionAndIsNeverWritten) {
    const Party mac{PeerSide::mac, "mac-keeper"};
    const Party passing{PeerSide::agent, "agent-passing"};
    const Party impostor{PeerSide::agent, passing.id};
    PlayedConnection& macConnection = login(mac);
    PlayedConnection& first = login(passing);
    PlayedConnection& second = login(passing);
    ASSERT_EQ(second.loginAnswer(), "ok");

    // Connected, it keeps its id however long it stays.
    clock_->advance(2h);
    EXPECT_EQ(login(impostor).loginAnswer(), "err " + std::string(Codes::idTaken));
    hangUp(first);
    // Off the minute, so that the id lapses between two sweeps of lapsed ids.
    clock_->advance(2h + 30s);
    EXPECT_EQ(login(impostor).loginAnswer(), "err " + std::string(Codes::idTaken));
    hangUp(second);
    clock_->advance(limits_.unpairedIdLifetime - 1s);
    EXPECT_EQ(login(impostor).loginAnswer(), "err " + std::string(Codes::idTaken));
    clock_->advance(1s);
    PlayedConnection& taken = login(impostor);
    EXPECT_EQ(taken.loginAnswer(), "ok");

    // The file names the Mac and the agent it accepts, never the one that passed by.
    ASSERT_NO_FATAL_FAILURE(pair(macConnection, mac, taken, true));
    clock_->advance(RelayStateStore::kSaveInterval);
    writer_->finishAll();
    const RelayStateStore disk = stateOnDisk();
    EXPECT_EQ(boundKey(disk, {PeerSide::mac, mac.id}), mac.edPub());
    EXPECT_EQ(boundKey(disk, {PeerSide::agent, impostor.id}), impostor.edPub());
    hangUp(taken);
    for (int i = 0; i < 20; ++i) hangUp(login(Party{PeerSide::agent, "agent-stray-" + std::to_string(i)}));
    state_->flush();
    EXPECT_FALSE(fileNames("agent-stray-")) << testing::fileText(statePath());
}

// An agent that asked to pair, went away and let its id lapse to another key is not paired when
// the Mac's answer comes at last: the id is no longer the asker's.
TEST_F(RelayServiceTest, AnAnswerThatComesAfterTheAskersIdLapsedPairsNoOne) {
    const Party mac{PeerSide::mac, "mac-slow"};
    const Party asker{PeerSide::agent, "agent-asker"};
    const Party successor{PeerSide::agent, asker.id};
    PlayedConnection& macConnection = login(mac);
    PlayedConnection& askerConnection = login(asker);
    say(macConnection, PairOpenMessage{"token-slow", 600});
    say(askerConnection, PairMessage{"token-slow", mac.id});
    ASSERT_EQ(macConnection.last(), "pair.request");
    hangUp(askerConnection);
    clock_->advance(limits_.unpairedIdLifetime);
    PlayedConnection& successorConnection = login(successor);
    ASSERT_EQ(successorConnection.loginAnswer(), "ok");

    say(macConnection, PairDecideMessage{asker.id, true});
    writer_->finishAll();
    EXPECT_EQ(successorConnection.count("paired"), 0u);
    EXPECT_FALSE(state_->isPaired(mac.id, asker.id));
}

// A relay that bound every agent id for good left them all in its file: they are held as any
// unpaired agent's are, and leave the file at its next write.
TEST_F(RelayServiceTest, AnOlderFilesUnpairedAgentIdsAreHeldForAnHourAndLeaveTheFile) {
    const Party mac{PeerSide::mac, "mac-old"};
    const Party paired{PeerSide::agent, "agent-old-paired"};
    const Party stray{PeerSide::agent, "agent-old-stray"};
    service_.reset();
    state_.reset();
    ASSERT_EQ(PrivateFile::write(statePath(),
                                 R"({"agents":{")" + paired.id + R"(":")" + paired.edPub() + R"(",")" + stray.id +
                                     R"(":")" + stray.edPub() + R"("},"macs":{")" + mac.id + R"(":")" + mac.edPub() +
                                     R"("},"pairings":[{"agentEdPub":")" + paired.edPub() + R"(","agentId":")" +
                                     paired.id + R"(","agentName":"","agentXPub":")" + paired.xPub() +
                                     R"(","macId":")" + mac.id + R"("}],"version":1})"),
              "");
    ASSERT_NO_FATAL_FAILURE(start());

    EXPECT_EQ(login(Party{PeerSide::agent, stray.id}).loginAnswer(), "err " + std::string(Codes::idTaken));
    clock_->advance(RelayStateStore::kSaveInterval);
    writer_->finishAll();
    EXPECT_FALSE(fileNames(stray.id)) << testing::fileText(statePath());
    const RelayStateStore disk = stateOnDisk();
    EXPECT_TRUE(disk.isPaired(mac.id, paired.id));
    EXPECT_EQ(boundKey(disk, {PeerSide::agent, paired.id}), paired.edPub());
    EXPECT_EQ(boundKey(disk, {PeerSide::mac, mac.id}), mac.edPub());

    clock_->advance(limits_.unpairedIdLifetime);
    EXPECT_EQ(login(Party{PeerSide::agent, stray.id}).loginAnswer(), "ok");
    EXPECT_EQ(login(Party{PeerSide::agent, paired.id}).loginAnswer(), "err " + std::string(Codes::idTaken));
}

// A Mac hears ok, and an agent hears it was accepted, only once what binds their ids is on disk:
// a crash before then loses nothing anyone was told.
TEST_F(RelayServiceTest, WhatAPeerIsToldAboutItsIdIsOnDiskFirst) {
    const Party mac{PeerSide::mac, "mac-durable"};
    PlayedConnection& macConnection = open(PeerSide::mac);
    sendAuth(macConnection, mac);
    EXPECT_EQ(macConnection.last(), "hello");
    EXPECT_EQ(boundKey(stateOnDisk(), {PeerSide::mac, mac.id}), "");
    writer_->finishAll();
    EXPECT_EQ(macConnection.loginAnswer(), "ok");
    EXPECT_EQ(boundKey(stateOnDisk(), {PeerSide::mac, mac.id}), mac.edPub());

    // An agent no Mac has accepted is let in without waiting for the disk.
    const Party agent{PeerSide::agent, "agent-durable"};
    PlayedConnection& agentConnection = open(PeerSide::agent);
    sendAuth(agentConnection, agent);
    EXPECT_EQ(agentConnection.loginAnswer(), "ok");
    EXPECT_EQ(writer_->holding(), 0u);

    say(macConnection, PairOpenMessage{"token-durable", 600});
    say(agentConnection, PairMessage{"token-durable", mac.id});
    say(macConnection, PairDecideMessage{agent.id, true});
    EXPECT_EQ(agentConnection.count("paired"), 0u);
    EXPECT_EQ(boundKey(stateOnDisk(), {PeerSide::agent, agent.id}), "");
    writer_->finishAll();
    EXPECT_EQ(agentConnection.count("paired"), 1u);
    EXPECT_EQ(macConnection.last(), "presence");
    const RelayStateStore disk = stateOnDisk();
    EXPECT_TRUE(disk.isPaired(mac.id, agent.id));
    EXPECT_EQ(boundKey(disk, {PeerSide::agent, agent.id}), agent.edPub());
}

// Changes that no one waits for (revocations) are written together, within a second; logins of
// agents no Mac has accepted write nothing at all.
TEST_F(RelayServiceTest, ChangesNoOneWaitsForAreWrittenTogetherWithinASecond) {
    const Party mac{PeerSide::mac, "mac-batch"};
    PlayedConnection& macConnection = login(mac);
    const Party agents[] = {{PeerSide::agent, "agent-batch-1"}, {PeerSide::agent, "agent-batch-2"}};
    for (const Party& agent : agents) ASSERT_NO_FATAL_FAILURE(pair(macConnection, mac, login(agent), true));
    clock_->advance(RelayStateStore::kSaveInterval);
    ASSERT_EQ(writer_->holding(), 0u);

    for (int i = 0; i < 50; ++i) login(Party{PeerSide::agent, "agent-passing-" + std::to_string(i)});
    for (const Party& agent : agents) say(macConnection, PairRevokeMessage{agent.id});
    EXPECT_EQ(writer_->holding(), 0u);
    clock_->advance(RelayStateStore::kSaveInterval);
    EXPECT_EQ(writer_->holding(), 1u);
    writer_->finishAll();
    const RelayStateStore disk = stateOnDisk();
    for (const Party& agent : agents) EXPECT_FALSE(disk.isPaired(mac.id, agent.id)) << agent.id;
}

}  // namespace
}  // namespace quillory
