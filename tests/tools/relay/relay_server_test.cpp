// quillory-relay against the real Mac client (RelayClient with its executor) and agents that
// speak the agent side with the codec, all over sockets on 127.0.0.1, with time on a manual clock.

#include "tools/relay/relay_server.h"

#include <gtest/gtest.h>

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/requests/approval_panel_controller.h"
#include "app/requests/executor.h"
#include "app/relay/relay_client.h"
#include "app/storage/settings_store.h"
#include "app/text/strings.h"
#include "core/audit_log.h"
#include "core/json_value.h"
#include "core/policy_engine.h"
#include "tests/support/file_text.h"
#include "tests/support/manual_relay_timers.h"
#include "tests/support/permission_bits.h"
#include "tests/support/qt_application.h"
#include "tests/support/temp_directory.h"
#include "tests/support/quiet_broker.h"
#include "tests/tools/relay/relay_links.h"
#include "core/private_file.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using testing::AgentLink;
using testing::kRelayWaitMilliseconds;
using testing::MacLink;
using State = RelayClient::State;
namespace Codes = RelayErrorCodes;

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QCoreApplication>("relay_server_test", [] {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        Strings::setLanguageSetting([] { return std::optional<std::string>("en"); });
    }));

// Tokens live this long on the relay here (the Mac asks for 600 s), so that one can expire
// without the Mac's 90 s silence watchdog coming into play.
constexpr auto kTokenLifetime = 20s;


// An agent that stops reading, as one on a stalled link does: its socket takes in no more than
// a little, so TCP's window closes towards the relay. The kernel's receive buffer is kept small
// too: on loopback it may grow to 32 MiB by itself, and would take in what the test sends.
class HeldReader {
public:
    explicit HeldReader(QWebSocket& socket) : tcp_(socket.findChild<QAbstractSocket*>()) {
        tcp_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kHeldBytes);
        tcp_->setReadBufferSize(kHeldBytes);
        tcp_->blockSignals(true);
    }
    void letGo() {
        tcp_->blockSignals(false);
        tcp_->setReadBufferSize(0);
        Q_EMIT tcp_->readyRead();
    }

private:
    static constexpr int kHeldBytes = 64 * 1024;
    QAbstractSocket* tcp_;
};

class RelayServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        limits_.maxTokenLifetime = kTokenLifetime;
        ASSERT_NO_FATAL_FAILURE(startRelay());
        settings_ = std::make_unique<SettingsStore>(root_.path() / "settings.json");
        settings_->update([this](Settings& settings) {
            settings.relayURL = url();
            settings.macName = "Desk";
        });
        audit_ = std::make_unique<AuditLog>(root_.path() / "audit.log");
        ApprovalPanelController::Options options = testing::quietBrokerOptions();
        broker_ = std::make_unique<ApprovalPanelController>(std::make_unique<HiddenApprovalView>(), std::move(options));
        policy_.setMode(ApprovalMode::Auto);
        executor_ = Executor::create(policy_, *audit_, broker_.get());
        RelayClient::Options clientOptions;
        clientOptions.settings = settings_.get();
        clientOptions.timers = clock_;
        clientOptions.jitter = [] { return 1.0; };
        clientOptions.log = [](std::string_view) {};
        clientOptions.cancelApprovals = [this](std::optional<std::string> agentId, ApprovalOutcome outcome) {
            broker_->cancelAll(std::move(agentId), outcome);
        };
        clientOptions.notify = [](const std::string&, const std::string&) {};
        client_ = std::make_unique<RelayClient>(identity_, executor_, policy_, std::move(clientOptions));
    }
    void TearDown() override {
        client_.reset();
        executor_->waitUntilIdle();
        relay_.reset();
    }

    // The relay on port (a free one when 0), with the fixture's key, state file and clock.
    void startRelay(quint16 port = 0) {
        RelayServer::Config config;
        config.port = port;
        config.limits = limits_;
        std::string error;
        relay_ = RelayServer::start(config, relayKey_, statePath(), std::make_shared<testing::ManualServerTimers>(clock_),
                                    [this](std::string_view line) { log_.emplace_back(line); }, error);
        ASSERT_NE(relay_, nullptr) << error;
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(relay_->port()); }
    std::filesystem::path statePath() const { return root_.path() / "relay" / "state.json"; }

    void goOnline() {
        client_->start();
        ASSERT_TRUE(waitForState(RelayClient::Online{}));
    }
    bool waitForState(const State& wanted) {
        return QTest::qWaitFor([&] { return client_->currentState() == wanted; }, kRelayWaitMilliseconds);
    }
    bool waitForLog(const std::string& line) {
        return QTest::qWaitFor([&] { return std::find(log_.begin(), log_.end(), line) != log_.end(); },
                               kRelayWaitMilliseconds);
    }
    bool waitForOnlineAgents(const std::set<std::string>& agents) {
        return QTest::qWaitFor([&] { return client_->onlineAgents() == agents; }, kRelayWaitMilliseconds);
    }
    // The Mac announces a token; returns it once the relay holds it.
    std::string openPairing() {
        const std::string token = client_->openPairing();
        EXPECT_TRUE(waitForLog("open mac " + identity_.macId() + " pairing for " +
                               std::to_string(kTokenLifetime.count()) + " s"));
        log_.clear();
        return token;
    }
    // An agent online and accepted by the Mac through a fresh token.
    void pairAgent(AgentLink& agent) {
        ASSERT_TRUE(agent.goOnline());
        agent.send(PairMessage{openPairing(), identity_.macId()});
        ASSERT_EQ(agent.next<PairedMessage>(), (PairedMessage{identity_.macId(), true}));
        ASSERT_EQ(agent.next<PresenceMessage>(), (PresenceMessage{identity_.macId(), true}));
        agent.meet(identity_);
    }
    // A request from agent through the relay to the executor; the reply the agent opens.
    std::optional<JSONValue> ask(AgentLink& agent, std::string_view request) {
        agent.send(agent.frame(identity_.macId(), request));
        const std::optional<RecvMessage> recv = agent.next<RecvMessage>();
        if (!recv) return std::nullopt;
        EXPECT_EQ(recv->from, identity_.macId());
        EXPECT_TRUE(recv->n.has_value());
        const std::optional<std::string> plain = agent.open(recv->body);
        if (!plain) return std::nullopt;
        return JSONValue::parse(*plain);
    }
    std::string allLogs() const {
        std::string all;
        for (const std::string& line : log_) all += line + "\n";
        return all;
    }

    testing::TemporaryDirectory root_;
    std::shared_ptr<testing::ManualRelayTimers> clock_ = std::make_shared<testing::ManualRelayTimers>();
    Ed25519PrivateKey relayKey_ = Ed25519PrivateKey::generate();
    RelayService::Limits limits_;
    std::vector<std::string> log_;
    std::unique_ptr<RelayServer> relay_;

    Identity identity_{Identity::newMacId(), Ed25519PrivateKey::generate(), X25519PrivateKey::generate(), "Desk"};
    PolicyEngine policy_{PolicyState{}};
    std::unique_ptr<SettingsStore> settings_;
    std::unique_ptr<AuditLog> audit_;
    std::unique_ptr<ApprovalPanelController> broker_;
    std::shared_ptr<Executor> executor_;
    std::unique_ptr<RelayClient> client_;
};

// ---- the Mac side with the real client ----------------------------------------------------------

TEST_F(RelayServerTest, TheMacAuthenticatesPinsTheRelayKeyAndGoesOnline) {
    goOnline();
    EXPECT_EQ(client_->relayPublicKey(), relay_->publicKey());
    EXPECT_EQ(settings_->current().pinnedRelayKey, relay_->publicKey());
    EXPECT_TRUE(waitForLog("auth mac " + identity_.macId() + " 127.0.0.1"));
    EXPECT_EQ(log_.front(), "connect mac 127.0.0.1");
}

TEST_F(RelayServerTest, PairingFramesAndRevocationEndToEnd) {
    goOnline();
    AgentLink agent(url(), "agent-alice-1", "Alice");
    ASSERT_NO_FATAL_FAILURE(pairAgent(agent));

    // The Mac stored the agent as the relay described it, and sees it online.
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings_->current().agents.size() == 1; }, kRelayWaitMilliseconds));
    const AuthorizedAgent stored = settings_->current().agents.at(0);
    EXPECT_EQ(stored.id, agent.id());
    EXPECT_EQ(stored.name, "Alice");
    EXPECT_EQ(stored.edPub, agent.edPub());
    EXPECT_EQ(stored.xPub, agent.xPub());
    EXPECT_EQ(stored.fromIP, "127.0.0.1");
    EXPECT_TRUE(waitForOnlineAgents({agent.id()}));

    // A request reaches the executor and its reply comes back sealed for the agent alone.
    const std::optional<JSONValue> reply = ask(agent, R"({"id":"p1","m":"policy.get"})");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"]->stringValue(), "p1");
    ASSERT_NE((*reply)["r"], nullptr);
    EXPECT_EQ((*(*reply)["r"])["mode"]->stringValue(), "auto");

    // The agent going away and coming back is reported to the Mac.
    agent.link().socket().close();
    EXPECT_TRUE(waitForOnlineAgents({}));
    agent.reconnect(url());
    ASSERT_TRUE(agent.goOnline());
    EXPECT_EQ(agent.next<PresenceMessage>(), (PresenceMessage{identity_.macId(), true}));
    EXPECT_TRUE(waitForOnlineAgents({agent.id()}));

    // Revoked, the agent is told, and its frames are no longer carried.
    client_->revoke(agent.id());
    EXPECT_EQ(agent.next<RevokedMessage>(), (RevokedMessage{identity_.macId()}));
    agent.send(agent.frame(identity_.macId(), R"({"id":"p2","m":"policy.get"})"));
    const std::optional<ErrMessage> err = agent.next<ErrMessage>();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, Codes::notPaired);
    EXPECT_EQ(err->to, identity_.macId());
    EXPECT_TRUE(waitForLog("revoke mac " + identity_.macId() + " agent " + agent.id()));
}

TEST_F(RelayServerTest, TheMacRefusingAPairingIsToldToTheAgentAndRoutesNothing) {
    goOnline();
    // Two tokens on the relay; the Mac admits one agent for the latest and then none.
    const std::string first = openPairing();
    const std::string second = openPairing();
    AgentLink alice(url(), "agent-alice");
    AgentLink bob(url(), "agent-bob");
    ASSERT_TRUE(alice.goOnline());
    ASSERT_TRUE(bob.goOnline());
    alice.send(PairMessage{second, identity_.macId()});
    EXPECT_EQ(alice.next<PairedMessage>(), (PairedMessage{identity_.macId(), true}));
    bob.send(PairMessage{first, identity_.macId()});
    EXPECT_EQ(bob.next<PairedMessage>(), (PairedMessage{identity_.macId(), false}));
    EXPECT_TRUE(waitForLog("pair mac " + identity_.macId() + " agent agent-bob refused"));

    bob.meet(identity_);
    bob.send(bob.frame(identity_.macId(), R"({"id":"1","m":"policy.get"})"));
    EXPECT_EQ(bob.next<ErrMessage>()->code, Codes::notPaired);
    EXPECT_EQ(client_->onlineAgents(), std::set<std::string>{alice.id()});
}

// ---- refusals -----------------------------------------------------------------------------------

TEST_F(RelayServerTest, AnAuthWithABadSignatureIsRefusedAndClosed) {
    const Ed25519PrivateKey other = Ed25519PrivateKey::generate();
    {
        MacLink mac(url(), Identity::newMacId());
        ASSERT_TRUE(mac.authenticate(&other));
        EXPECT_EQ(mac.next<ErrMessage>()->code, Codes::badSig);
        EXPECT_EQ(mac.link().waitClosed(), QWebSocketProtocol::CloseCodePolicyViolated);
    }
    {
        AgentLink agent(url(), "agent-forger");
        ASSERT_TRUE(agent.authenticate(&other));
        EXPECT_EQ(agent.next<ErrMessage>()->code, Codes::badSig);
        EXPECT_EQ(agent.link().waitClosed(), QWebSocketProtocol::CloseCodePolicyViolated);
    }
    // The refused ids were bound to nothing: their owners can still take them.
    AgentLink owner(url(), "agent-forger");
    EXPECT_TRUE(owner.goOnline());
}

TEST_F(RelayServerTest, AnIdPresentedWithAnotherKeyIsRefused) {
    goOnline();
    AgentLink first(url(), "agent-one");
    ASSERT_TRUE(first.goOnline());

    struct Case {
        std::string name;
        std::function<std::optional<ErrMessage>()> impostor;
        std::string_view code;
    };
    std::unique_ptr<AgentLink> agentImpostor;
    std::unique_ptr<MacLink> macImpostor;
    const Case cases[] = {
        {"agent id", [&] {
             agentImpostor = std::make_unique<AgentLink>(url(), "agent-one");
             agentImpostor->authenticate();
             return agentImpostor->next<ErrMessage>();
         }, Codes::idTaken},
        {"mac id", [&] {
             macImpostor = std::make_unique<MacLink>(url(), identity_.macId());
             macImpostor->authenticate();
             return macImpostor->next<ErrMessage>();
         }, Codes::banned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<ErrMessage> err = c.impostor();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->code, c.code);
    }
    EXPECT_EQ(agentImpostor->link().waitClosed(), QWebSocketProtocol::CloseCodePolicyViolated);
    EXPECT_EQ(macImpostor->link().waitClosed(), QWebSocketProtocol::CloseCodePolicyViolated);
    // The rightful holders kept their connections.
    EXPECT_TRUE(first.link().isOpen());
    EXPECT_EQ(client_->currentState(), State(RelayClient::Online{}));
}

TEST_F(RelayServerTest, FramesAreCarriedOnlyBetweenAMacAndTheAgentsItAccepted) {
    goOnline();
    AgentLink stranger(url(), "agent-stranger");
    ASSERT_TRUE(stranger.goOnline());
    stranger.meet(identity_);
    stranger.send(stranger.frame(identity_.macId(), R"({"id":"1","m":"policy.get"})"));
    EXPECT_EQ(stranger.next<ErrMessage>(), (ErrMessage{std::string(Codes::notPaired),
                                                       "this Mac has not accepted the agent", identity_.macId()}));

    // A paired Mac that is away: OFFLINE.
    AgentLink agent(url(), "agent-paired");
    ASSERT_NO_FATAL_FAILURE(pairAgent(agent));
    client_->stop();
    EXPECT_EQ(agent.next<PresenceMessage>(), (PresenceMessage{identity_.macId(), false}));
    agent.send(agent.frame(identity_.macId(), R"({"id":"2","m":"policy.get"})"));
    EXPECT_EQ(agent.next<ErrMessage>()->code, Codes::offline);
}

// Frames are carried as the recv the general writer makes of what the general reader reads,
// whatever form the send came in: the form senders write (forwarded without reading it into a
// record) and any other, in both directions.
TEST_F(RelayServerTest, EveryFormOfAFrameArrivesAsTheCanonicalRecv) {
    MacLink mac(url(), Identity::newMacId());
    ASSERT_TRUE(mac.goOnline());
    // A long id, so that a recv can go over the limit when the send that made it does not.
    AgentLink agent(url(), "agent-forms-" + std::string(88, 'f'));
    ASSERT_TRUE(agent.goOnline());
    mac.send(PairOpenMessage{"token-forms", 600});
    ASSERT_TRUE(waitForLog("open mac " + mac.id() + " pairing for " + std::to_string(kTokenLifetime.count()) + " s"));
    agent.send(PairMessage{"token-forms", mac.id()});
    ASSERT_TRUE(mac.next<PairRequestMessage>());
    mac.send(PairDecideMessage{agent.id(), true});
    ASSERT_EQ(agent.next<PairedMessage>(), (PairedMessage{mac.id(), true}));
    ASSERT_EQ(agent.next<PresenceMessage>(), (PresenceMessage{mac.id(), true}));
    ASSERT_EQ(mac.next<PresenceMessage>(), (PresenceMessage{agent.id(), true}));

    // Each body and n as a send to `to`, in the form encode writes and in another.
    const auto forms = [](const std::string& to, const std::string& body, const std::string& n) {
        std::string quotedBody;
        CanonicalJSON::appendQuoted(quotedBody, body);
        return std::vector<std::string>{
            R"({"body":)" + quotedBody + R"(,"n":)" + n + R"(,"t":"send","to":")" + to + R"("})",
            R"({"t":"send", "n":)" + n + R"(, "to":")" + to + R"(", "body":)" + quotedBody + "}\n",
        };
    };
    const std::pair<std::string, std::string> frames[] = {
        {"QUJDRA-_0123456789", "1"},
        {std::string(300'000, 'x'), "9007199254740992"},
        {"with \"quotes\", a \\ and a\nline", "-3"},
        {"h\xC3\xA9 \xE6\xBC\xA2", "7"},
        {"rounded n", "9007199254740993"},
    };
    for (const auto& [body, n] : frames) {
        for (const std::string& text : forms(mac.id(), body, n)) {
            SCOPED_TRACE(text.substr(0, 60));
            const auto send = std::get<SendMessage>(*RelayCodec::decodeFromAgent(text));
            agent.link().sendText(text);
            EXPECT_EQ(mac.link().nextText(), RelayCodec::encode(RecvMessage{agent.id(), send.body, send.n}));
        }
        for (const std::string& text : forms(agent.id(), body, n)) {
            SCOPED_TRACE(text.substr(0, 60));
            const auto send = std::get<SendMessage>(*RelayCodec::decodeOutbound(text));
            mac.link().sendText(text);
            EXPECT_EQ(agent.link().nextText(), RelayCodec::encode(RecvMessage{mac.id(), send.body, send.n}));
        }
    }

    // A frame whose recv would be over the Mac's limit is refused, in either form.
    const std::string large(kMaxMessageBytes - 100, 'Q');
    for (const std::string& text : forms(mac.id(), large, "8")) {
        ASSERT_LE(text.size(), kMaxMessageBytes);
        agent.link().sendText(text);
        EXPECT_EQ(agent.next<ErrMessage>(),
                  (ErrMessage{std::string(Codes::badMessage), "frame too large", mac.id()}));
    }
}

TEST_F(RelayServerTest, PairingNeedsALiveUnspentTokenOfThatMac) {
    goOnline();
    AgentLink agent(url(), "agent-pairing");
    ASSERT_TRUE(agent.goOnline());

    struct Case {
        std::string name;
        std::function<PairMessage()> attempt;
        std::string_view code;
    };
    std::string spent;
    const Case cases[] = {
        {"unknown token", [&] { return PairMessage{"AAAAAAAAAAAAAAAAAAAAAA", identity_.macId()}; }, Codes::badToken},
        {"another Mac's id", [&] { return PairMessage{openPairing(), Identity::newMacId()}; }, Codes::badToken},
        {"expired", [&] {
             PairMessage pair{openPairing(), identity_.macId()};
             clock_->advance(kTokenLifetime);
             return pair;
         }, Codes::badToken},
        {"used", [&] {
             spent = openPairing();
             AgentLink first(url(), "agent-first");
             EXPECT_TRUE(first.goOnline());
             first.send(PairMessage{spent, identity_.macId()});
             EXPECT_TRUE(first.next<PairedMessage>());
             return PairMessage{spent, identity_.macId()};
         }, Codes::badToken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent.send(c.attempt());
        const std::optional<ErrMessage> err = agent.next<ErrMessage>();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->code, c.code);
    }
    // Nothing of the tokens reaches the log.
    EXPECT_EQ(allLogs().find(spent), std::string::npos) << allLogs();

    // The fifth pair message is still answered; the sixth closes the connection.
    agent.send(PairMessage{"x", identity_.macId()});
    EXPECT_EQ(agent.next<ErrMessage>()->code, Codes::badToken);
    agent.send(PairMessage{"x", identity_.macId()});
    EXPECT_EQ(agent.next<ErrMessage>()->code, Codes::tooMany);
    EXPECT_EQ(agent.link().waitClosed(), QWebSocketProtocol::CloseCodePolicyViolated);
}

TEST_F(RelayServerTest, ATokenOfAMacThatIsAwayIsKeptForItsReturn) {
    goOnline();
    const std::string token = openPairing();
    client_->stop();
    ASSERT_TRUE(waitForLog("close mac " + identity_.macId() + " 127.0.0.1"));
    AgentLink agent(url(), "agent-early");
    ASSERT_TRUE(agent.goOnline());
    agent.send(PairMessage{token, identity_.macId()});
    EXPECT_EQ(agent.next<ErrMessage>()->code, Codes::offline);
    goOnline();
    agent.send(PairMessage{token, identity_.macId()});
    EXPECT_EQ(agent.next<PairedMessage>(), (PairedMessage{identity_.macId(), true}));
}

TEST_F(RelayServerTest, AtTheConnectionLimitANewPeerIsToldBusy) {
    relay_.reset();
    limits_.maxConnections = 1;
    ASSERT_NO_FATAL_FAILURE(startRelay());
    settings_->update([this](Settings& settings) { settings.relayURL = url(); });
    AgentLink agent(url(), "agent-first");
    ASSERT_TRUE(agent.goOnline());
    client_->start();
    EXPECT_TRUE(waitForLog("refuse mac " + identity_.macId() + " 127.0.0.1 BUSY"));
    // The Mac backs off to its longest wait.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const State state = client_->currentState();
            const auto* retrying = std::get_if<RelayClient::Retrying>(&state);
            return retrying != nullptr && retrying->seconds == 30;
        },
        kRelayWaitMilliseconds));
    // The agent coming back replaces itself and takes no second place.
    agent.reconnect(url());
    EXPECT_TRUE(agent.goOnline());
}

// However many agents that no Mac has accepted come, they take half the connection limit at
// most: a Mac and the agents it accepted still find room.
TEST_F(RelayServerTest, ThrowAwayAgentIdsNeverKeepAMacOrAPairedAgentOut) {
    relay_.reset();
    limits_.maxConnections = 10;
    ASSERT_NO_FATAL_FAILURE(startRelay());
    settings_->update([this](Settings& settings) { settings.relayURL = url(); });
    goOnline();
    AgentLink paired(url(), "agent-kept");
    ASSERT_NO_FATAL_FAILURE(pairAgent(paired));
    client_->stop();
    paired.link().socket().close();
    ASSERT_TRUE(waitForLog("close agent agent-kept 127.0.0.1"));

    std::vector<std::unique_ptr<AgentLink>> strangers;
    std::size_t admitted = 0;
    for (int i = 0; i < 50; ++i) {
        strangers.push_back(std::make_unique<AgentLink>(url(), "agent-throwaway-" + std::to_string(i)));
        ASSERT_TRUE(strangers.back()->authenticate());
        const std::optional<std::string> answer = strangers.back()->link().nextText();
        ASSERT_TRUE(answer);
        const std::optional<AgentInbound> message = RelayCodec::decodeForAgent(*answer);
        ASSERT_TRUE(message) << *answer;
        if (std::holds_alternative<OkMessage>(*message)) {
            admitted += 1;
            continue;
        }
        EXPECT_EQ(std::get<ErrMessage>(*message).code, Codes::busy) << *answer;
    }
    EXPECT_EQ(admitted, limits_.maxUnpairedAgents());

    goOnline();
    paired.reconnect(url());
    ASSERT_TRUE(paired.goOnline());
    EXPECT_EQ(paired.next<PresenceMessage>(), (PresenceMessage{identity_.macId(), true}));
}

// ---- bad input -----------------------------------------------------------------------------------

TEST_F(RelayServerTest, AConnectionThatDoesNotAuthenticateInTenSecondsIsClosed) {
    MacLink late(url(), Identity::newMacId());
    MacLink prompt(url(), Identity::newMacId());
    ASSERT_TRUE(late.next<HelloMessage>());
    late.send(PongMessage{});  // answering a ping is no authentication, and needs no answer
    late.send(PairOpenMessage{"t", 600});
    EXPECT_EQ(late.next<ErrMessage>()->code, Codes::notAuthed);

    clock_->advance(9s);
    EXPECT_TRUE(prompt.goOnline());
    clock_->advance(1s);
    EXPECT_EQ(late.link().waitClosed(), QWebSocketProtocol::CloseCodePolicyViolated);
    EXPECT_TRUE(waitForLog("timeout mac 127.0.0.1 not authenticated"));
    EXPECT_TRUE(prompt.link().isOpen());
}

TEST_F(RelayServerTest, AMessageOverFourMebibytesClosesWith1009) {
    AgentLink agent(url(), "agent-big");
    ASSERT_TRUE(agent.goOnline());
    // Just under the limit is read (and refused as what it is).
    const std::string filler(kMaxMessageBytes - 32, 'a');
    agent.link().sendText(R"({"t":"junk","x":")" + filler + R"("})");
    EXPECT_EQ(agent.next<ErrMessage>()->code, Codes::badMessage);
    agent.link().sendText(std::string(kMaxMessageBytes + 1, ' '));
    EXPECT_EQ(agent.link().waitClosed(), QWebSocketProtocol::CloseCodeTooMuchData);
}

TEST_F(RelayServerTest, MalformedMessagesAreAnsweredWithBadMessage) {
    MacLink mac(url(), Identity::newMacId());
    ASSERT_TRUE(mac.goOnline());
    AgentLink agent(url(), "agent-malformed");
    ASSERT_TRUE(agent.goOnline());

    const std::string texts[] = {
        "not json",
        "[]",
        R"({"t":5})",
        R"({"t":"PING"})",
        R"({"t":"send","to":"x"})",
        R"({"t":"send","to":"x","body":"b","n":"1"})",
        R"({"t":"pair.open","token":"t","ttl":0})",
        R"({"t":"pair","token":"t"})",
        R"({"t":"auth","role":"mac","id":"x","edPub":"e","xPub":"x","name":"n","sig":"s","ts":1})",
        "{\"t\":\"pair\",\"token\":\"\xff\"}",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        mac.link().sendText(text);
        EXPECT_EQ(mac.next<ErrMessage>()->code, Codes::badMessage);
        agent.link().sendText(text);
        EXPECT_EQ(agent.next<ErrMessage>()->code, Codes::badMessage);
    }
    // Both are still connected and served.
    mac.send(PairOpenMessage{"token-after", 600});
    EXPECT_TRUE(waitForLog("open mac " + mac.id() + " pairing for " + std::to_string(kTokenLifetime.count()) + " s"));
    EXPECT_TRUE(agent.link().isOpen());
}

TEST_F(RelayServerTest, PingsEveryThirtySecondsAndClosesAPeerThatStaysSilent) {
    MacLink answering(url(), Identity::newMacId());
    MacLink silent(url(), Identity::newMacId());
    ASSERT_TRUE(answering.goOnline());
    ASSERT_TRUE(silent.goOnline());
    for (int tick = 1; tick <= 3; ++tick) {
        SCOPED_TRACE(tick);
        clock_->advance(30s);
        ASSERT_TRUE(answering.next<PingMessage>());
        ASSERT_TRUE(silent.next<PingMessage>());
        answering.send(PongMessage{});
    }
    // Nothing heard from it for more than 90 s by the fourth tick.
    clock_->advance(30s);
    EXPECT_EQ(silent.link().waitClosed(), QWebSocketProtocol::CloseCodeGoingAway);
    EXPECT_TRUE(answering.next<PingMessage>());
    EXPECT_TRUE(answering.link().isOpen());
}

TEST_F(RelayServerTest, AnUnknownPathIsClosed) {
    testing::Link link(url() + "/v1/other");
    EXPECT_EQ(link.waitClosed(), QWebSocketProtocol::CloseCodePolicyViolated);
}

// ---- restarts and replaced connections ------------------------------------------------------

TEST_F(RelayServerTest, PairingsAndBoundKeysSurviveARestart) {
    goOnline();
    AgentLink agent(url(), "agent-restart");
    ASSERT_NO_FATAL_FAILURE(pairAgent(agent));
    EXPECT_EQ(testing::permissionBits(statePath()), 0600u);

    const quint16 port = relay_->port();
    relay_.reset();
    ASSERT_TRUE(agent.link().waitClosed());
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::holds_alternative<RelayClient::Retrying>(client_->currentState()); },
                                kRelayWaitMilliseconds));
    ASSERT_NO_FATAL_FAILURE(startRelay(port));
    clock_->advance(30s);  // past the Mac's reconnect delay
    ASSERT_TRUE(waitForState(RelayClient::Online{}));

    agent.reconnect(url());
    ASSERT_TRUE(agent.goOnline());
    EXPECT_EQ(agent.next<PresenceMessage>(), (PresenceMessage{identity_.macId(), true}));
    const std::optional<JSONValue> reply = ask(agent, R"({"id":"after","m":"policy.get"})");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"]->stringValue(), "after");

    AgentLink impostor(url(), "agent-restart");
    impostor.authenticate();
    EXPECT_EQ(impostor.next<ErrMessage>()->code, Codes::idTaken);
}

TEST_F(RelayServerTest, AnUnreadableStateFileStopsTheRelayInsteadOfFreeingEveryId) {
    relay_.reset();
    ASSERT_EQ(PrivateFile::write(statePath(), R"({"version":1,"macs":[]})"), "");
    RelayServer::Config config;
    config.port = 0;
    std::string error;
    EXPECT_EQ(RelayServer::start(config, relayKey_, statePath(), std::make_shared<testing::ManualServerTimers>(clock_),
                                 {}, error),
              nullptr);
    EXPECT_NE(error.find("cannot be understood"), std::string::npos) << error;
}

// An agent runs several commands at once, each with a connection of its own: every one of them
// gets the Mac's frames (each takes only the replies to its own requests), the Mac sees one agent
// until the last goes, and beyond the limit the oldest makes room. A Mac's newer connection
// replaces its older one.
TEST_F(RelayServerTest, AnAgentsConnectionsShareItsFramesAndAMacsNewerOneReplacesTheOlder) {
    goOnline();
    AgentLink agent(url(), "agent-twice");
    ASSERT_NO_FATAL_FAILURE(pairAgent(agent));
    const std::unique_ptr<AgentLink> again = agent.twin(url());
    ASSERT_TRUE(again->goOnline());
    EXPECT_EQ(again->next<PresenceMessage>(), (PresenceMessage{identity_.macId(), true}));
    again->meet(identity_);
    EXPECT_TRUE(ask(*again, R"({"id":"2","m":"policy.get"})"));
    const std::optional<RecvMessage> copy = agent.next<RecvMessage>();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(agent.open(copy->body)) << "the first connection gets the same frame";
    EXPECT_TRUE(ask(agent, R"({"id":"3","m":"policy.get"})"));
    EXPECT_TRUE(again->next<RecvMessage>());

    again->link().socket().close();
    EXPECT_TRUE(waitForLog("close agent agent-twice 127.0.0.1"));
    EXPECT_TRUE(ask(agent, R"({"id":"4","m":"policy.get"})"));
    EXPECT_EQ(client_->onlineAgents(), std::set<std::string>{agent.id()});

    std::vector<std::unique_ptr<AgentLink>> more;
    for (std::size_t i = 1; i < RelayRouter::kMaxAgentConnections; ++i) {
        more.push_back(agent.twin(url()));
        ASSERT_TRUE(more.back()->goOnline()) << i;
    }
    EXPECT_TRUE(agent.link().isOpen());
    more.push_back(agent.twin(url()));
    ASSERT_TRUE(more.back()->goOnline());
    EXPECT_EQ(agent.link().waitClosed(), QWebSocketProtocol::CloseCodeNormal);
    EXPECT_EQ(client_->onlineAgents(), std::set<std::string>{agent.id()});

    MacLink mac(url(), Identity::newMacId());
    ASSERT_TRUE(mac.goOnline());
    const std::unique_ptr<MacLink> macAgain = mac.twin(url());
    ASSERT_TRUE(macAgain->goOnline());
    EXPECT_EQ(mac.link().waitClosed(), QWebSocketProtocol::CloseCodeNormal);
    EXPECT_TRUE(macAgain->link().isOpen());
}

}  // namespace
}  // namespace quillory

namespace quillory {
namespace {

// ---- flow control ----------------------------------------------------------------------------------

// A command's output for an agent that does not read waits in the command, not in the relay, and
// arrives whole and in order once the agent reads again.
TEST_F(RelayServerTest, OutputForAReaderThatFallsBehindWaitsAtTheSenderAndArrivesWhole) {
    goOnline();
    AgentLink agent(url(), "agent-slow");
    ASSERT_NO_FATAL_FAILURE(pairAgent(agent));
    const std::filesystem::path done = root_.path() / "done";
    // Far more than every buffer between the command and the agent holds (the Mac's send window,
    // the relay's limit, and the kernel's socket buffers on both hops).
    constexpr std::int64_t kOutput = 64 * 1024 * 1024;
    HeldReader held(agent.link().socket());
    agent.send(agent.frame(identity_.macId(), R"({"id":"big","m":"run","p":{"cmd":"head -c )" + std::to_string(kOutput) +
                                                  R"( /dev/zero | tr '\\0' a; touch )" + done.string() + R"("}})"));
    // The relay's buffer for the agent fills up to its limit, and no further while the agent
    // reads nothing: past the limit come only the messages the relay had already taken in from
    // the Mac when it stopped reading (what its socket held: the kernel's buffer, a few MB). Once
    // it stopped, the relay's own kernel buffer towards the agent may still take a few MB of it,
    // so the buffer comes to rest somewhere between the two marks.
    std::int64_t last = -1;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const std::int64_t now = relay_->unsentBytes();
            const bool resting = now == last && now > FlowControl::kLowWater;
            last = now;
            QTest::qWait(250);
            return resting;
        },
        20'000));
    std::int64_t most = 0;
    for (int i = 0; i < 20; ++i) {
        QTest::qWait(100);
        most = std::max(most, relay_->unsentBytes());
    }
    EXPECT_LE(most, FlowControl::kHighWater + 2 * static_cast<std::int64_t>(kMaxMessageBytes));
    EXPECT_FALSE(std::filesystem::exists(done));

    held.letGo();
    std::int64_t received = 0;
    std::optional<std::int64_t> code;
    while (!code) {
        const std::optional<RecvMessage> recv = agent.next<RecvMessage>();
        ASSERT_TRUE(recv) << received << " bytes received";
        const std::optional<JSONValue> reply = JSONValue::parse(*agent.open(recv->body));
        ASSERT_TRUE(reply);
        if (const JSONValue* stream = (*reply)["s"]) {
            const std::string piece = *(*stream)["o"]->stringValue();
            ASSERT_EQ(piece.find_first_not_of('a'), std::string::npos);
            received += static_cast<std::int64_t>(piece.size());
        } else {
            code = (*(*reply)["r"])["code"]->intValue();
        }
    }
    EXPECT_EQ(received, kOutput);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(std::filesystem::exists(done));
}

// One agent that stays stuck does not hold up its Mac for good: after 30 s it is dropped and the
// Mac goes on.
TEST_F(RelayServerTest, AReaderStuckForThirtySecondsIsDroppedAndTheSenderGoesOn) {
    goOnline();
    AgentLink agent(url(), "agent-stuck");
    ASSERT_NO_FATAL_FAILURE(pairAgent(agent));
    ASSERT_TRUE(waitForOnlineAgents({"agent-stuck"}));
    const std::filesystem::path done = root_.path() / "done";
    HeldReader held(agent.link().socket());
    agent.send(agent.frame(identity_.macId(), R"({"id":"big","m":"run","p":{"cmd":"head -c 33554432 /dev/zero | tr '\\0' a; touch )" +
                                                  done.string() + R"("}})"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay_->unsentBytes() >= FlowControl::kHighWater; }, 20'000));
    clock_->advance(29s);
    QTest::qWait(200);
    EXPECT_TRUE(agent.link().isOpen());
    clock_->advance(1s);
    ASSERT_TRUE(waitForOnlineAgents({})) << allLogs();
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(done); }, 30'000));
}

}  // namespace
}  // namespace quillory
