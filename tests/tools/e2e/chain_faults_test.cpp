// The whole chain under faults, with real processes on 127.0.0.1: quillory-relay, the machine's
// side (quillory-test-host, its relay clock running fast so the 90-second watchdog and the
// back-off pass in seconds) behind a TCP proxy that can cut the network, and an agent in this
// process that keeps requests flowing straight to the relay and counts every reply.
//
// The sizes are small for every build; scripts/soak.sh runs the same tests long:
//   QUILLORY_SOAK_SECONDS     length of the stream under faults (default 16)
//   QUILLORY_SOAK_REQUESTS    requests of the leak test (default 300)
//   QUILLORY_SOAK_RECONNECTS  dropped connections of the leak test (default 10)
//   QUILLORY_SOAK_REPORT      a file the figures are appended to (default none)

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64url.h"
#include "core/e2e_crypto.h"
#include "core/e2e_session.h"
#include "core/json_value.h"
#include "core/pairing_code.h"
#include "core/rpc.h"
#include "tests/support/file_text.h"
#include "tests/support/process_figures.h"
#include "tests/support/qt_application.h"
#include "tests/support/tcp_proxy.h"
#include "tests/support/temp_directory.h"
#include "tests/tools/e2e/chain_processes.h"
#include "tools/agent/agent_store.h"
#include "tools/agent/relay_connection.h"
#include "tools/agent/request_session.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QCoreApplication>("chain_faults_test"));

constexpr int kWaitMilliseconds = testing::kProcessWaitMilliseconds;
// The host's relay clock runs this much faster: watchdog every 2 s, silence limit 6 s, back-off
// 1, 2, 4 … 30 s in 1/15 of that.
constexpr double kTimeScale = 15;
// The longest back-off wait (30 s with +20% jitter), in real time, and what a loaded machine
// may add to connect and authenticate.
constexpr auto kLongestBackoff = std::chrono::milliseconds(static_cast<int>(36000 / kTimeScale));
constexpr auto kConnectSlack = 5s;
constexpr int kInFlight = 4;

// The id of the test's nth request: "q0", "q1", …
std::string requestId(std::size_t n) { return std::string("q").append(std::to_string(n)); }

int knob(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

void report(const std::string& line) {
    std::cout << "[ figures  ] " << line << std::endl;
    if (const char* file = std::getenv("QUILLORY_SOAK_REPORT"); file != nullptr && *file != '\0') {
        std::ofstream(file, std::ios::app) << line << "\n";
    }
}

// An agent that keeps several requests in flight over its own relay connection, reconnecting
// when it is lost, and counts every terminal reply per request id. Its end-to-end session lives
// as long as it does, as a real agent's would across reconnects.
class StreamAgent {
public:
    StreamAgent(std::unique_ptr<Identity> identity, PairedMac mac, quint16 relayPort)
        : identity_(std::move(identity)), mac_(std::move(mac)), relayPort_(relayPort),
          e2e_(std::move(*E2ESession::forMac(identity_->agreement(), identity_->macId(), mac_.id,
                                             *Base64URL::decode(mac_.xPub)))) {}

    // Opens the connection when it is not; false when the relay cannot be reached within limit.
    bool ensureOpen(std::chrono::milliseconds limit) {
        if (connection_ && connection_->isOpen()) return true;
        connection_ = std::make_unique<RelayConnection>(*identity_, "stream agent");
        connection_->setHandlers({[this](const AgentInbound& message) { receive(message); },
                                  [this](const std::string&) { loseAll(); }});
        const RelayConnection::Target target{*RelayAddress::parse("127.0.0.1:" + std::to_string(relayPort_)),
                                             mac_.relayKey, {RelayTransport::plain}};
        const auto opened = connection_->open(target, limit);
        if (std::holds_alternative<AgentError>(opened)) {
            connection_.reset();
            return false;
        }
        return true;
    }

    // Sends one request; false when the connection is not open.
    bool send(const std::string& id, const std::string& method, JSONValue params) {
        if (!connection_ || !connection_->isOpen()) return false;
        E2EResult<std::string> frame = e2e_.seal(RPCRequest{id, method, std::move(params)}.encoded());
        if (!frame || !connection_->send(SendMessage{mac_.id, std::move(*frame), ++sequence_})) return false;
        ++sent_;
        pending_.insert(id);
        return true;
    }

    std::size_t inFlight() const { return pending_.size(); }
    std::size_t sent() const { return sent_; }
    std::size_t lost() const { return lost_.size(); }
    const std::map<std::string, int>& terminals() const { return terminals_; }
    // Terminal replies whose body is a response (not a failure), by request id.
    const std::set<std::string>& succeeded() const { return succeeded_; }
    void close() { connection_.reset(); }

private:
    void receive(const AgentInbound& message) {
        if (const auto* recv = std::get_if<RecvMessage>(&message)) {
            E2EResult<Bytes> plain = e2e_.open(std::string_view(recv->body));
            if (!plain) return;
            const std::optional<RPCOutbound> reply =
                RequestSession::readReply(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
            if (!reply || !reply->isTerminal()) return;
            ++terminals_[reply->id()];
            if (std::holds_alternative<RPCOutbound::Response>(reply->value())) succeeded_.insert(reply->id());
            pending_.erase(reply->id());
            lost_.erase(reply->id());
        } else if (std::holds_alternative<ErrMessage>(message)) {
            loseAll();  // the relay could not deliver a frame: which one, it cannot say
        }
    }
    void loseAll() {
        lost_.insert(pending_.begin(), pending_.end());
        pending_.clear();
    }

    std::unique_ptr<Identity> identity_;
    PairedMac mac_;
    quint16 relayPort_;
    E2ESession e2e_;
    std::unique_ptr<RelayConnection> connection_;
    std::int64_t sequence_ = 0;
    std::size_t sent_ = 0;
    std::set<std::string> pending_;
    std::set<std::string> lost_;
    std::map<std::string, int> terminals_;
    std::set<std::string> succeeded_;
};

class ChainFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        for (const char* folder : {"relay", "host", "agent", "work"}) fs::create_directories(root_.path() / folder);
        relayPort_ = testing::freePort();
        proxy_ = std::make_unique<testing::TcpProxy>(relayPort_);
        startRelay();
        startHost();
    }
    void TearDown() override {
        agent_.reset();
        stopHost();
        if (relay_.state() != QProcess::NotRunning) {
            relay_.terminate();
            relay_.waitForFinished(10000);
        }
    }

    QProcessEnvironment homeFor(const std::string& who) const { return testing::homeEnvironment(root_.path() / who); }

    void startRelay() {
        relay_.setStandardErrorFile(QString::fromStdString((root_.path() / "relay" / "relay.log").string()),
                                    QIODevice::Append);
        ASSERT_TRUE(testing::startRelayProcess(relay_, root_.path() / "relay", relayPort_));
        relayUpAt_ = Clock::now();
    }
    void killRelay() {
        relay_.kill();
        relay_.waitForFinished(kWaitMilliseconds);
    }

    void startHost() {
        host_.setProcessEnvironment(homeFor("host"));
        host_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        host_.start(QUILLORY_TEST_HOST_PROGRAM, {"--relay", QString("ws://127.0.0.1:%1").arg(proxy_->port()),
                                                 "--time-scale", QString::number(kTimeScale)});
        ASSERT_TRUE(host_.waitForStarted(kWaitMilliseconds));
        ASSERT_TRUE(hostSays("ready"));
        tell("start");
        ASSERT_TRUE(hostSays("state online"));
    }
    void stopHost() {
        if (host_.state() == QProcess::NotRunning) return;
        tell("quit");
        host_.waitForFinished(kWaitMilliseconds);
    }

    void tell(const std::string& line) {
        host_.write((line + "\n").c_str());
        host_.waitForBytesWritten(kWaitMilliseconds);
    }
    // Every line the host printed so far goes through here: states are noted as they pass.
    void readHost() {
        while (host_.canReadLine()) {
            const std::string line = host_.readLine().trimmed().toStdString();
            if (line == "state online") {
                online_ = true;
                onlineSince_ = Clock::now();
            } else if (line.rfind("state ", 0) == 0) {
                online_ = false;
            }
            lines_.push_back(line);
        }
    }
    std::optional<std::string> hostSays(const std::string& prefix, int limit = kWaitMilliseconds) {
        std::optional<std::string> found;
        (void)QTest::qWaitFor(
            [&] {
                readHost();
                while (taken_ < lines_.size()) {
                    const std::string& line = lines_[taken_++];
                    if (line.rfind(prefix, 0) == 0) {
                        found = line;
                        return true;
                    }
                }
                host_.waitForReadyRead(20);
                return false;
            },
            limit);
        return found;
    }
    testing::ProcessFigures hostFigures() {
        tell("stats");
        const std::optional<std::string> line = hostSays("stats ");
        testing::ProcessFigures figures;
        int dumpable = -1;
        if (line) std::istringstream(line->substr(6)) >> figures.descriptors >> figures.threads >> figures.residentKiB >> dumpable;
        EXPECT_EQ(dumpable, 0) << "the host must not be dumpable";
        return figures;
    }

    // Pairs through the real flow (quillory-agent pair), then takes the agent's keys into this
    // process for the stream.
    void pairAgent() {
        tell("mode auto");
        tell("pair");
        const std::optional<std::string> line = hostSays("code ");
        ASSERT_TRUE(line);
        code_ = line->substr(5);
        QProcess pair;
        pair.setProcessEnvironment(homeFor("agent"));
        pair.start(QUILLORY_AGENT_PROGRAM, {"--plain", "pair", QString::fromStdString(code_)});
        // Waited for with events running: the proxy between it and the relay lives on them.
        ASSERT_TRUE(QTest::qWaitFor([&] { return pair.state() == QProcess::NotRunning; }, kWaitMilliseconds));
        ASSERT_EQ(pair.exitCode(), 0) << pair.readAllStandardError().toStdString();
        ASSERT_TRUE(hostSays("agents "));
        AgentStore store(root_.path() / "agent" / "config" / "quillory-agent");
        ASSERT_EQ(store.macs().size(), 1u);
        std::unique_ptr<Identity> identity = store.identity();
        const PairedMac mac = store.macs().front();
        const E2EResult<E2ECrypto::SymmetricKey> frameKey =
            E2ECrypto::deriveKey(identity->agreement(), *Base64URL::decode(mac.xPub), mac.id, identity->macId());
        ASSERT_TRUE(frameKey);
        frameKey_ = Base64URL::encode(frameKey->data(), frameKey->size());
        agent_ = std::make_unique<StreamAgent>(std::move(identity), mac, relayPort_);
    }

    // One request of the mix, by its number: the policy, a command that leaves a line behind,
    // a small file of its own (appended to, so a second run would show).
    void sendOne(std::size_t n) {
        const std::string id = requestId(n);
        switch (n % 3) {
            case 0:
                agent_->send(id, "policy.get", JSONValue(JSONValue::Object{}));
                break;
            case 1:
                agent_->send(id, "run", JSONValue(JSONValue::Object{{"cmd", JSONValue("echo " + id + " >> " + work("runs.log"))}}));
                break;
            default:
                agent_->send(id, "fs.put", JSONValue(JSONValue::Object{{"path", JSONValue(work(id + ".txt"))},
                                                                        {"data", JSONValue("eA==")},
                                                                        {"append", JSONValue(true)}}));
                break;
        }
    }
    std::string work(const std::string& name) const { return (root_.path() / "work" / name).string(); }

    // Keeps kInFlight requests going until the deadline (or count requests have been sent),
    // reconnecting the agent as needed.
    void stream(Clock::time_point until, std::size_t count = SIZE_MAX) {
        while (Clock::now() < until && next_ < count) {
            readHost();
            if (!agent_->ensureOpen(500ms)) continue;
            while (agent_->inFlight() < kInFlight && next_ < count) {
                const std::size_t before = agent_->sent();
                sendOne(next_);
                if (agent_->sent() == before) break;
                ++next_;
            }
            QTest::qWait(5);
        }
    }
    // Lets what is in flight come back; what does not within the limit is lost.
    void drain(std::chrono::milliseconds limit) {
        (void)QTest::qWaitFor([&] { return agent_->inFlight() == 0; }, static_cast<int>(limit.count()));
    }
    bool waitOnline() {
        return QTest::qWaitFor(
            [&] {
                readHost();
                host_.waitForReadyRead(10);
                return online_;
            },
            kWaitMilliseconds);
    }

    std::vector<std::string> auditLines() const {
        return testing::fileLines(root_.path() / "host" / "state" / "quillory" / "audit.log");
    }

    testing::TemporaryDirectory root_{"quillory-chain"};
    quint16 relayPort_ = 0;
    std::unique_ptr<testing::TcpProxy> proxy_;
    QProcess relay_;
    QProcess host_;
    std::vector<std::string> lines_;
    std::size_t taken_ = 0;
    bool online_ = false;
    Clock::time_point onlineSince_;
    Clock::time_point relayUpAt_;
    std::string code_;
    std::string frameKey_;  // Base64URL of the key the agent and the machine share
    std::unique_ptr<StreamAgent> agent_;
    std::size_t next_ = 0;
};

// Relay killed and restarted, network cut: no request runs twice, every request the agent saw
// answered was answered once, every request that reached the executor has one audit line, the
// pin holds, and the machine is back within its back-off every time.
TEST_F(ChainFaultsTest, ExactlyOnceWhileTheRelayDiesAndTheNetworkIsCut) {
    ASSERT_NO_FATAL_FAILURE(pairAgent());
    const auto seconds = std::chrono::seconds(knob("QUILLORY_SOAK_SECONDS", 16));
    const auto end = Clock::now() + seconds;
    int kills = 0;
    int cuts = 0;
    std::chrono::milliseconds slowestReturn{0};
    for (int round = 0; Clock::now() < end; ++round) {
        stream(Clock::now() + 1500ms);
        if (round % 2 == 0) {
            killRelay();
            ++kills;
            stream(Clock::now() + 700ms);  // the agent cannot reach it meanwhile
            startRelay();
        } else {
            proxy_->cut();
            ++cuts;
            // The watchdog must notice the silence: 90 s of the host's clock.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    stream(Clock::now() + 50ms);
                    return !online_;
                },
                kWaitMilliseconds))
                << "the watchdog never noticed the cut";
            proxy_->heal();
            relayUpAt_ = Clock::now();
        }
        ASSERT_TRUE(waitOnline()) << "not back online";
        const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(onlineSince_ - relayUpAt_);
        slowestReturn = std::max(slowestReturn, back);
        EXPECT_LE(back, kLongestBackoff + kConnectSlack) << "round " << round;
    }
    stream(Clock::now() + 1000ms);
    drain(5s);
    const std::size_t sent = agent_->sent();
    const std::size_t lost = agent_->lost() + agent_->inFlight();
    agent_->close();
    stopHost();

    // Exactly once: per request, at most one terminal reply, one audit line, one effect.
    std::size_t answered = 0;
    for (const auto& [id, count] : agent_->terminals()) {
        EXPECT_EQ(count, 1) << id;
        ++answered;
    }
    std::map<std::string, int> runs;
    for (const std::string& line : testing::fileLines(work("runs.log"))) ++runs[line];
    for (const auto& [id, count] : runs) EXPECT_EQ(count, 1) << id << " ran " << count << " times";
    std::map<std::string, int> audited;  // by summary: unique for commands and files
    std::size_t policyLines = 0;
    for (const std::string& line : auditLines()) {
        const std::optional<JSONValue> entry = JSONValue::parse(line);
        ASSERT_TRUE(entry) << line;
        const std::string method = (*entry)["method"]->stringValue().value_or("");
        if (method == "policy.get") {
            ++policyLines;
        } else {
            ++audited[(*entry)["summary"]->stringValue().value_or("")];
        }
    }
    for (const auto& [summary, count] : audited) EXPECT_EQ(count, 1) << summary;
    std::size_t policyAnswered = 0;
    for (std::size_t n = 0; n < next_; ++n) {
        const std::string id = requestId(n);
        const bool succeeded = agent_->succeeded().count(id) > 0;
        switch (n % 3) {
            case 0:
                policyAnswered += agent_->terminals().count(id);
                break;
            case 1: {
                const std::string summary = "echo " + id + " >> " + work("runs.log");
                // Ran (its line is there) exactly when it reached the executor (its audit line).
                EXPECT_EQ(runs.count(id), audited.count(summary)) << id;
                if (succeeded) {
                    EXPECT_EQ(runs.count(id), 1u) << id;
                }
                break;
            }
            default: {
                const fs::path file = work(id + ".txt");
                const std::uintmax_t size = fs::exists(file) ? fs::file_size(file) : 0;
                EXPECT_LE(size, 1u) << id << " written " << size << " times";
                EXPECT_EQ(size, audited.count(file.string())) << id;
                if (succeeded) {
                    EXPECT_EQ(size, 1u) << id;
                }
                break;
            }
        }
    }
    EXPECT_GE(policyLines, policyAnswered);
    EXPECT_LE(policyLines, (next_ + 2) / 3);

    // The pin holds: the relay's key, as at the first hello.
    QProcess printKey;
    printKey.start(QUILLORY_RELAY_PROGRAM,
                   {"--print-key", "--key", QString::fromStdString((root_.path() / "relay" / "relay.key").string())});
    ASSERT_TRUE(printKey.waitForFinished(kWaitMilliseconds));
    const std::string relayKey = printKey.readAllStandardOutput().trimmed().toStdString();
    const std::string settings = testing::fileText(root_.path() / "host" / "config" / "quillory" / "settings.json");
    EXPECT_NE(settings.find(R"("pinnedRelayKey": ")" + relayKey + "\""), std::string::npos) << settings;

    report("faults: " + std::to_string(seconds.count()) + " s, relay killed " + std::to_string(kills) +
           " times, network cut " + std::to_string(cuts) + " times; requests sent " + std::to_string(sent) +
           ", answered " + std::to_string(answered) + ", lost with a connection " + std::to_string(lost) +
           ", audited " + std::to_string(auditLines().size()) + "; slowest return online " +
           std::to_string(slowestReturn.count()) + " ms (limit " +
           std::to_string((kLongestBackoff + kConnectSlack) / 1ms) + " ms)");
    EXPECT_EQ(sent, answered + lost);
    EXPECT_GT(answered, 0u);

    // No secret outside the secret stores: the machine's and the agent's keys, the relay's key,
    // the pairing token, and the frame key both sides share.
    const std::optional<PairingCode> code = PairingCode::find(code_);
    ASSERT_TRUE(code);
    std::vector<std::string> secrets = {code->token, frameKey_};
    for (const fs::path& store : {root_.path() / "host" / "data" / "quillory" / "secrets",
                                  root_.path() / "agent" / "config" / "quillory-agent"}) {
        for (const auto& item : fs::recursive_directory_iterator(store)) {
            if (!item.is_regular_file() || item.path().filename() == "agent.json") continue;
            // Every Base64URL word of 43 characters in a secret file is a 32-byte key.
            const std::string text = testing::fileText(item.path());
            const std::regex key("[A-Za-z0-9_-]{43}");
            for (auto match = std::sregex_iterator(text.begin(), text.end(), key); match != std::sregex_iterator(); ++match) {
                secrets.push_back(match->str());
            }
        }
    }
    secrets.push_back(testing::fileText(root_.path() / "relay" / "relay.key").substr(0, 43));
    std::vector<std::string> forms;
    for (const std::string& secret : secrets) {
        const std::optional<Bytes> bytes = Base64URL::decode(secret);
        ASSERT_TRUE(bytes) << "not Base64URL";
        forms.push_back(secret);
        forms.push_back(Base64URL::encodeStandard(bytes->data(), bytes->size()).substr(0, 40));
        std::string hex;
        for (const std::uint8_t byte : *bytes) {
            static constexpr char kDigits[] = "0123456789abcdef";
            hex += kDigits[byte >> 4];
            hex += kDigits[byte & 15];
        }
        forms.push_back(hex);
    }
    EXPECT_GE(secrets.size(), 7u) << "token, frame key, two private keys each for machine and agent, relay key";
    for (const auto& item : fs::recursive_directory_iterator(root_.path())) {
        if (!item.is_regular_file()) continue;
        const fs::path path = item.path();
        const bool secretStore = path.string().find("/secrets/") != std::string::npos ||
                                 path.filename() == "identity.v1" || path.filename() == "relay.key";
        if (secretStore) continue;
        const std::string text = testing::fileText(path);
        for (const std::string& form : forms) {
            EXPECT_EQ(text.find(form), std::string::npos) << "a secret in " << path;
        }
    }
}

// Many requests and many reconnects: descriptors, threads and memory of the machine's side end
// where they were after the first hundred requests, give or take a small constant.
TEST_F(ChainFaultsTest, NothingGrowsOverManyRequestsAndReconnects) {
    ASSERT_NO_FATAL_FAILURE(pairAgent());
    const std::size_t requests = static_cast<std::size_t>(knob("QUILLORY_SOAK_REQUESTS", 300));
    const int reconnects = knob("QUILLORY_SOAK_RECONNECTS", 10);

    stream(Clock::now() + 600s, 100);
    drain(30s);
    const testing::ProcessFigures early = hostFigures();
    stream(Clock::now() + 3600s, requests);
    drain(30s);
    const testing::ProcessFigures afterRequests = hostFigures();

    for (int i = 0; i < reconnects; ++i) {
        proxy_->dropAll();
        ASSERT_TRUE(hostSays("state retrying"));
        ASSERT_TRUE(waitOnline());
    }
    stream(Clock::now() + 600s, next_ + 30);  // the connection in use again
    drain(30s);
    const testing::ProcessFigures afterReconnects = hostFigures();

    const auto describe = [](const testing::ProcessFigures& f) {
        return std::to_string(f.descriptors) + " fds, " + std::to_string(f.threads) + " threads, " +
               std::to_string(f.residentKiB / 1024) + " MiB";
    };
    report("leaks: after 100 requests " + describe(early) + "; after " + std::to_string(requests) + " requests " +
           describe(afterRequests) + "; after " + std::to_string(reconnects) + " reconnects " +
           describe(afterReconnects) + "; answered " + std::to_string(agent_->terminals().size()) + " of " +
           std::to_string(agent_->sent()));
    for (const testing::ProcessFigures& later : {afterRequests, afterReconnects}) {
        EXPECT_LE(later.descriptors, early.descriptors + 4);
        EXPECT_LE(later.threads, early.threads + 4);
        // Allocator caches and the sanitizer's quarantine settle at a few tens of megabytes.
        EXPECT_LE(later.residentKiB, early.residentKiB + 64 * 1024);
    }
    EXPECT_EQ(agent_->terminals().size(), agent_->sent());
}

}  // namespace
}  // namespace quillory
