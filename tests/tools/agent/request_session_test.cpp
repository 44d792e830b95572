#include "tools/agent/request_session.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "core/base64url.h"
#include "core/json_value.h"
#include "tests/tools/agent/paired_mac_fixture.h"
#include "tools/agent/mac_connection.h"

namespace quillory {
namespace {

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QCoreApplication>("request_session_test", testing::prepareAgentTestProcess));

class RequestSessionTest : public testing::PairedMacFixture {
protected:
    // A connection to the Mac as the agent's commands make it, after pairing.
    std::unique_ptr<MacConnection> connect() {
        pairAgent();
        store_ = std::make_unique<AgentStore>(agentFolder());
        agentIdentity_ = store_->identity();
        auto mac = store_->select(std::nullopt);
        EXPECT_TRUE(std::holds_alternative<PairedMac>(mac));
        return std::make_unique<MacConnection>(*store_, *agentIdentity_, std::get<PairedMac>(mac),
                                               MacConnection::Options{});
    }

    std::filesystem::path remoteFile(const std::string& name, const std::string& bytes) {
        const std::filesystem::path path = root_.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    static std::string dataOf(const CallResult& result) {
        const auto* body = std::get_if<JSONValue>(&result);
        const JSONValue* data = body ? (*body)["data"] : nullptr;
        const auto bytes = data && data->stringPointer() ? Base64URL::decode(*data->stringPointer()) : std::nullopt;
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(no data)");
    }

    std::unique_ptr<AgentStore> store_;
    std::unique_ptr<Identity> agentIdentity_;
};

TEST_F(RequestSessionTest, RequestsInFlightTogetherEachGetTheirOwnAnswer) {
    const std::unique_ptr<MacConnection> mac = connect();
    // A large read next to small ones: the small ones are answered first.
    const std::vector<std::string> contents = {std::string(400000, 'a'), "b", "c", "d"};
    std::vector<RequestId> ids;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const std::filesystem::path path = remoteFile("file" + std::to_string(i), contents[i]);
        auto started = mac->start("fs.get", JSONValue(JSONValue::Object{{"path", JSONValue(path.string())}}));
        ASSERT_TRUE(std::holds_alternative<RequestId>(started));
        ids.push_back(std::get<RequestId>(started));
    }
    // One abandoned: its answer comes and is dropped. The others are taken last first.
    mac->abandon(ids[2]);
    for (const std::size_t i : {3u, 1u, 0u}) EXPECT_EQ(dataOf(mac->finish(ids[i])), contents[i]) << i;
    const CallResult again = mac->finish(ids[2]);
    ASSERT_TRUE(std::holds_alternative<AgentError>(again));
    EXPECT_EQ(std::get<AgentError>(again).kind, AgentFailure::unavailable);

    // The connection goes on with the next request, its id new.
    auto next = mac->start("fs.get", JSONValue(JSONValue::Object{{"path", JSONValue(remoteFile("e", "e").string())}}));
    ASSERT_TRUE(std::holds_alternative<RequestId>(next));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), std::get<RequestId>(next)), 0);
    EXPECT_EQ(dataOf(mac->finish(std::get<RequestId>(next))), "e");
}

// Runs of the agent one after another (the first stopped with Ctrl-C) or at once share its keys
// and its Mac: the Mac's answer to one run's request, late or replayed by the relay, opens in
// another run's session and must not be taken for that run's answer.
TEST_F(RequestSessionTest, AnAnswerToAnotherRunsRequestIsDropped) {
    const std::string agentId = pairAgent();
    AgentStore store(agentFolder());
    const std::unique_ptr<Identity> agent = store.identity();
    ASSERT_TRUE(agent);
    const PairedMac mac = std::get<PairedMac>(store.select(std::nullopt));
    const auto open = [&](RelayConnection& connection) {
        const RelayConnection::Target target{*RelayAddress::parse(mac.relay), mac.relayKey, {RelayTransport::plain}};
        return std::holds_alternative<RelayTransport>(connection.open(target));
    };
    const auto get = [this](RequestSession& session, const std::string& name, const std::string& bytes) {
        auto started = session.start("fs.get", JSONValue(JSONValue::Object{{"path", JSONValue(remoteFile(name, bytes).string())}}));
        EXPECT_TRUE(std::holds_alternative<RequestId>(started));
        return std::get<RequestId>(started);
    };

    RelayConnection earlierConnection(*agent, "agent");
    ASSERT_TRUE(open(earlierConnection));
    auto earlier = RequestSession::create(earlierConnection, *agent, mac, {});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RequestSession>>(earlier));
    const RequestId earlierId = get(*std::get<std::unique_ptr<RequestSession>>(earlier), "old", "old");

    RelayConnection laterConnection(*agent, "agent");
    ASSERT_TRUE(open(laterConnection));
    auto later = RequestSession::create(laterConnection, *agent, mac, {});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RequestSession>>(later));
    RequestSession& session = *std::get<std::unique_ptr<RequestSession>>(later);
    const RequestId laterId = get(session, "new", "new");
    EXPECT_NE(laterId, earlierId);

    // The Mac's genuine answer to the earlier run's request reaches the later run first.
    E2ESession macSide = std::move(*E2ESession::forAgent(identity_, agentId, *Base64URL::decode(agent->xPublicKeyB64())));
    const std::string stale = RPCOutbound::response(earlierId, JSONValue(JSONValue::Object{{"data", JSONValue(Base64URL::encode(std::string_view("old")))}})).encoded();
    laterConnection.receiveText(*RelayCodec::encode(RecvMessage{identity_.macId(), *macSide.seal(stale), 1}));

    EXPECT_EQ(dataOf(session.finish(laterId)), "new");
}

// What the Mac sent to an earlier run stays a replay in the next one, even for an id that run
// happens to use again: the highest counter taken is kept in the agent's folder.
TEST_F(RequestSessionTest, AFrameTheMacSentToAnEarlierRunIsAReplayInTheNext) {
    const std::string agentId = pairAgent();
    AgentStore store(agentFolder());
    const std::unique_ptr<Identity> agent = store.identity();
    ASSERT_TRUE(agent);
    const PairedMac mac = std::get<PairedMac>(store.select(std::nullopt));
    const std::filesystem::path floorsFile = agentFolder() / AgentStore::replayFloorsFile;
    const RelayConnection::Target target{*RelayAddress::parse(mac.relay), mac.relayKey, {RelayTransport::plain}};
    const RequestIds ids;  // both runs start from the same ids: only the floor tells them apart
    E2ESession macSide = std::move(*E2ESession::forAgent(identity_, agentId, *Base64URL::decode(agent->xPublicKeyB64()),
                                                         [] { return E2ESession::systemMilliseconds() - 1000; }));
    RequestIds next = ids;
    const RequestId id = next.next();
    const std::string recorded = *macSide.seal(
        RPCOutbound::response(id, JSONValue(JSONValue::Object{{"data", JSONValue(Base64URL::encode(std::string_view("stale")))}}))
            .encoded());
    const std::string frame = *RelayCodec::encode(RecvMessage{identity_.macId(), recorded, 1});

    {
        ReplayFloors floors(floorsFile, ReplayFloors::Durability::lazy);
        RelayConnection connection(*agent, "agent");
        ASSERT_TRUE(std::holds_alternative<RelayTransport>(connection.open(target)));
        auto earlier = RequestSession::create(connection, *agent, mac, {}, ids, &floors);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RequestSession>>(earlier));
        connection.receiveText(frame);  // taken by the earlier run, which asked nothing
    }
    ReplayFloors floors(floorsFile, ReplayFloors::Durability::lazy);
    RelayConnection connection(*agent, "agent");
    ASSERT_TRUE(std::holds_alternative<RelayTransport>(connection.open(target)));
    auto later = RequestSession::create(connection, *agent, mac, {}, ids, &floors);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RequestSession>>(later));
    RequestSession& session = *std::get<std::unique_ptr<RequestSession>>(later);
    auto started = session.start("fs.get", JSONValue(JSONValue::Object{{"path", JSONValue(remoteFile("f", "fresh").string())}}));
    ASSERT_EQ(std::get<RequestId>(started), id);
    connection.receiveText(frame);  // played again by the relay before the Mac's own answer
    EXPECT_EQ(dataOf(session.finish(id)), "fresh");
}

// Both transports at once against a plain relay: the TLS handshake fails, which leaves the race to
// ws://, and requests go over the winner.
TEST_F(RequestSessionTest, TransportsTriedAtOnceLeaveTheRaceToTheOneThatProvesTheRelay) {
    pairAgent();
    AgentStore store(agentFolder());
    const std::unique_ptr<Identity> agent = store.identity();
    const PairedMac mac = std::get<PairedMac>(store.select(std::nullopt));
    RelayConnection connection(*agent, "agent");
    const RelayConnection::Target target{*RelayAddress::parse(mac.relay), mac.relayKey,
                                         {RelayTransport::secure, RelayTransport::plain}};
    const auto opened = connection.open(target);
    ASSERT_TRUE(std::holds_alternative<RelayTransport>(opened)) << std::get<AgentError>(opened).message;
    EXPECT_EQ(std::get<RelayTransport>(opened), RelayTransport::plain);
    auto session = RequestSession::create(connection, *agent, mac, {});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RequestSession>>(session));
    EXPECT_EQ(dataOf(std::get<std::unique_ptr<RequestSession>>(session)->call(
                  "fs.get", JSONValue(JSONValue::Object{{"path", JSONValue(remoteFile("f", "f").string())}}))),
              "f");
}

TEST(RequestText, IsTheCanonicalTextOfTheRequest) {
    const std::vector<JSONValue> params = {
        JSONValue(JSONValue::Object{}),
        JSONValue(JSONValue::Object{{"path", JSONValue("/tmp/\"q\"\n\u00e9")},
                                    {"data", JSONValue(std::string(100000, 'A'))},
                                    {"append", JSONValue(true)}}),
        // Keys in their canonical order, which is not the order of their bytes.
        JSONValue(JSONValue::Object{{"\u00e9", JSONValue(1.5)}, {"e\u0301x", JSONValue()}, {"Z", JSONValue(-0.0)}}),
        JSONValue(JSONValue::Array{JSONValue::integer(1), JSONValue("x")}),
        JSONValue(),
    };
    for (const std::string id : {"1", "18446744073709551615", "\u00e9\"\\"}) {
        for (const JSONValue& value : params) {
            const RPCRequest request{id, "fs.put", value};
            EXPECT_EQ(RequestSession::requestText(request.id, request.method, request.params), request.encoded());
        }
    }
}

}  // namespace
}  // namespace quillory
