#include "tools/agent/request_session.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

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
    EXPECT_EQ(std::get<RequestId>(next), "5");
    EXPECT_EQ(dataOf(mac->finish(std::get<RequestId>(next))), "e");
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
