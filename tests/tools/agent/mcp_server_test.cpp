#include "tools/agent/mcp_server.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "tests/support/file_text.h"
#include "tests/tools/agent/paired_mac_fixture.h"
#include "tools/agent/mac_connection.h"

namespace quillory {
namespace {

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QCoreApplication>("mcp_server_test", testing::prepareAgentTestProcess));

// An MCP client with a script: each line goes to a server that reaches the paired Mac through
// the real agent connection, and the lines written back are read as JSON.
class McpServerTest : public testing::PairedMacFixture {
protected:
    void SetUp() override {
        PairedMacFixture::SetUp();
        agentId_ = pairAgent();
        store_ = std::make_unique<AgentStore>(agentFolder());
        agentIdentity_ = store_->identity();
        ASSERT_TRUE(agentIdentity_);
        mac_ = std::make_unique<MacConnection>(*store_, *agentIdentity_, store_->macs().front(), MacConnection::Options{});
        server_ = std::make_unique<McpServer>(*mac_, [this](const std::string& line) { written_.push_back(line); }, "1.2.3");
    }
    void TearDown() override {
        server_.reset();
        mac_.reset();
        PairedMacFixture::TearDown();
    }

    // The one answer to line.
    JSONValue ask(const std::string& line) {
        const std::size_t before = written_.size();
        server_->receive(line);
        EXPECT_EQ(written_.size(), before + 1) << line;
        if (written_.size() != before + 1) return JSONValue();
        EXPECT_EQ(written_.back().find('\n'), std::string::npos);
        return JSONValue::parse(written_.back()).value_or(JSONValue());
    }

    JSONValue callTool(const std::string& name, const std::string& arguments) {
        return ask(R"({"jsonrpc":"2.0","id":)" + std::to_string(++lastId_) + R"(,"method":"tools/call","params":{"name":")" +
                   name + R"(","arguments":)" + arguments + "}}");
    }

    // The texts of a tool result's text contents, in order.
    static std::vector<std::string> texts(const JSONValue& reply) {
        std::vector<std::string> found;
        const JSONValue* result = reply["result"];
        const JSONValue* content = result ? (*result)["content"] : nullptr;
        if (content == nullptr || !content->arrayValue()) return found;
        for (const JSONValue& item : *content->arrayValue()) {
            if (item["type"]->stringValue() == "text") found.push_back(item["text"]->stringValue().value_or(""));
        }
        return found;
    }
    static bool isError(const JSONValue& reply) {
        const JSONValue* result = reply["result"];
        return result && (*result)["isError"] && (*result)["isError"]->boolValue() == true;
    }
    static std::optional<std::int64_t> errorCode(const JSONValue& reply) {
        const JSONValue* error = reply["error"];
        return error ? (*error)["code"]->intValue() : std::nullopt;
    }

    std::string agentId_;
    std::unique_ptr<AgentStore> store_;
    std::unique_ptr<Identity> agentIdentity_;
    std::unique_ptr<MacConnection> mac_;
    std::unique_ptr<McpServer> server_;
    std::vector<std::string> written_;
    int lastId_ = 100;
};

TEST_F(McpServerTest, InitializesAndListsTheMacsMethodsAsTools) {
    const JSONValue init = ask(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"script","version":"1"}}})");
    EXPECT_EQ(init["jsonrpc"]->stringValue(), "2.0");
    EXPECT_EQ(init["id"]->intValue(), 1);
    const JSONValue* result = init["result"];
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["protocolVersion"]->stringValue(), "2025-03-26");
    EXPECT_EQ((*(*result)["serverInfo"])["name"]->stringValue(), "quillory-agent");
    EXPECT_EQ((*(*result)["serverInfo"])["version"]->stringValue(), "1.2.3");
    EXPECT_TRUE((*(*result)["capabilities"])["tools"]);

    // A version we do not speak gets our newest.
    const JSONValue future = ask(R"({"jsonrpc":"2.0","id":"i2","method":"initialize","params":{"protocolVersion":"2099-01-01"}})");
    EXPECT_EQ((*future["result"])["protocolVersion"]->stringValue(), McpServer::kProtocolVersions[0]);
    EXPECT_EQ(future["id"]->stringValue(), "i2");

    server_->receive(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(written_.size(), 2u);

    const JSONValue list = ask(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    const JSONValue* tools = (*list["result"])["tools"];
    ASSERT_TRUE(tools && tools->arrayValue());
    std::vector<std::string> names;
    for (const JSONValue& tool : *tools->arrayValue()) {
        names.push_back(tool["name"]->stringValue().value_or(""));
        EXPECT_FALSE(tool["description"]->stringValue().value_or("").empty());
        EXPECT_EQ((*tool["inputSchema"])["type"]->stringValue(), "object") << names.back();
    }
    for (const std::string wanted : {"run", "read_file", "write_file", "list_files", "screenshot", "clipboard_read",
                                     "clipboard_write", "open", "notify", "system_info"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted;
    }
}

TEST_F(McpServerTest, RunReturnsOutputAndExitCode) {
    const JSONValue reply = callTool("run", R"({"command":"echo hi; echo oops >&2; exit 2"})");
    EXPECT_FALSE(isError(reply));
    EXPECT_EQ(texts(reply), (std::vector<std::string>{"hi\n", "stderr:\noops\n", "exit code 2"}));
}

TEST_F(McpServerTest, FilesAreReadAndWrittenThroughTheMac) {
    const std::filesystem::path file = root_.path() / "notes" / "today.txt";
    const JSONValue written = callTool("write_file", R"({"path":")" + file.string() + R"(","content":"Grüße\n"})");
    EXPECT_FALSE(isError(written)) << CanonicalJSON::string(written);
    EXPECT_EQ(testing::fileText(file), "Grüße\n");
    callTool("write_file", R"({"path":")" + file.string() + R"(","content":"bW9yZQ==","encoding":"base64","append":true})");
    EXPECT_EQ(testing::fileText(file), "Grüße\nmore");

    const JSONValue read = callTool("read_file", R"({"path":")" + file.string() + R"("})");
    EXPECT_FALSE(isError(read));
    EXPECT_EQ(texts(read), std::vector<std::string>{"Grüße\nmore"});
}

TEST_F(McpServerTest, ErrorsReachTheClientInTheirPlace) {
    // A failed request is a tool result the model reads.
    const std::string missing = (root_.path() / "missing.txt").string();
    const JSONValue notFound = callTool("read_file", R"({"path":")" + missing + R"("})");
    EXPECT_TRUE(isError(notFound));
    EXPECT_EQ(texts(notFound), std::vector<std::string>{"not found on the computer (ENOENT): no such file: " + missing});
    policy_.setMode(ApprovalMode::Deny);
    const JSONValue refused = callTool("run", R"({"command":"echo hi"})");
    EXPECT_TRUE(isError(refused));
    ASSERT_EQ(texts(refused).size(), 1u);
    EXPECT_EQ(texts(refused)[0].rfind("refused by the computer", 0), 0u) << texts(refused)[0];
    const JSONValue noCommand = callTool("run", R"({})");
    EXPECT_TRUE(isError(noCommand));

    // What is wrong with the message itself is a JSON-RPC error.
    struct Case {
        std::string line;
        int code;
    };
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"fly","arguments":{}}})", McpServer::kInvalidParams},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"arguments":{}}})", McpServer::kInvalidParams},
        {R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})", McpServer::kMethodNotFound},
        {R"({"jsonrpc":"1.0","id":10,"method":"ping"})", McpServer::kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", McpServer::kInvalidRequest},
        {R"([{"jsonrpc":"2.0","id":11,"method":"ping"}])", McpServer::kInvalidRequest},
        {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":[1]})", McpServer::kInvalidParams},
        {"{not json", McpServer::kParseError},
    };
    for (const Case& c : cases) EXPECT_EQ(errorCode(ask(c.line)), c.code) << c.line;
    EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":13,"method":"ping"})")["result"]->objectValue()->size(), 0u);
}

TEST_F(McpServerTest, ARevocationEndsTheToolsWithAClearError) {
    ASSERT_FALSE(isError(callTool("get_policy", "{}")));
    client_->revoke(agentId_);
    ASSERT_TRUE(relay_.waitUntilUnpaired(identity_.macId(), agentId_));
    // The relay tells the connected agent; the pairing is marked and the next call says so.
    ASSERT_TRUE(QTest::qWaitFor([this] { return store_->macs().front().revoked; }, testing::kLoopbackWaitMilliseconds));
    const JSONValue after = callTool("get_policy", "{}");
    EXPECT_TRUE(isError(after));
    ASSERT_EQ(texts(after).size(), 1u);
    EXPECT_NE(texts(after)[0].find("revoked this agent's pairing"), std::string::npos) << texts(after)[0];
}

// The command serves standard input to the end, answering each line in order.
TEST_F(McpServerTest, TheCommandServesAScriptOnStandardInput) {
    const testing::AgentRun run = agent({"mcp"}, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"run","arguments":{"command":"printf ok"}}}
)");
    EXPECT_EQ(run.code, 0) << run.err;
    std::vector<JSONValue> replies;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) replies.push_back(JSONValue::parse(line).value_or(JSONValue()));
    ASSERT_EQ(replies.size(), 2u) << run.out;
    EXPECT_EQ(replies[0]["id"]->intValue(), 1);
    EXPECT_EQ(replies[1]["id"]->intValue(), 2);
    EXPECT_EQ(texts(replies[1]), (std::vector<std::string>{"ok", "exit code 0"}));
}

}  // namespace
}  // namespace quillory
