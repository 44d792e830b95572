// The lines between two quillory processes: what goes out reads back the same, and what comes
// in from another process is taken only in its exact shape and within its limits.

#include <gtest/gtest.h>

#include <string>

#include "app/instance/instance_wire.h"

namespace quillory {
namespace {

TEST(InstanceWireTest, RequestsAndRepliesReadBackAsSentOnOneLine) {
    const InstanceRequest requests[] = {{"status", {"--json"}}, {"answer", {"12", "once"}}, {"open", {}},
                                        {"mode", {"a \"quoted\"\nword"}}};
    for (const InstanceRequest& request : requests) {
        const std::string line = InstanceWire::encode(request);
        ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_EQ(InstanceWire::decodeRequest(line.substr(0, line.size() - 1)), request);
    }
    const InstanceReply replies[] = {{0, "online\nmode: ask\n", ""}, {1, "", "quillory: not online\n"}, {255, "é…", ""}};
    for (const InstanceReply& reply : replies) {
        const std::string line = InstanceWire::encode(reply);
        ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_EQ(InstanceWire::decodeReply(line.substr(0, line.size() - 1)), reply);
    }
}

TEST(InstanceWireTest, RequestsOfAnyOtherShapeAreRefused) {
    const std::string tooLong(InstanceWire::kMaxRequestLine, ' ');
    const std::string longWord(InstanceWire::kMaxWord + 1, 'x');
    const std::string cases[] = {
        "",
        "null",
        "[]",
        "{\"command\":\"status\"}",
        "{\"args\":[]}",
        "{\"command\":\"status\",\"args\":[],\"extra\":1}",
        "{\"command\":7,\"args\":[]}",
        "{\"command\":\"status\",\"args\":\"--json\"}",
        "{\"command\":\"status\",\"args\":[1]}",
        "{\"command\":\"status\",\"args\":[null]}",
        "{\"command\":\"status\",\"args\":[\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\",\"9\"]}",
        "{\"command\":\"" + longWord + "\",\"args\":[]}",
        "{\"command\":\"mode\",\"args\":[\"" + longWord + "\"]}",
        "{\"command\":\"status\",\"args\":[]",
        "{\"command\":\"status\",\"args\":[]} trailing",
        "{\"command\":\"status\",\"args\":[]}" + tooLong,
    };
    for (const std::string& line : cases) EXPECT_EQ(InstanceWire::decodeRequest(line), std::nullopt) << line;
}

TEST(InstanceWireTest, RepliesOfAnyOtherShapeAreRefused) {
    const std::string cases[] = {
        "{\"exit\":0,\"out\":\"\"}",
        "{\"exit\":0,\"out\":\"\",\"err\":\"\",\"more\":1}",
        "{\"exit\":\"0\",\"out\":\"\",\"err\":\"\"}",
        "{\"exit\":-1,\"out\":\"\",\"err\":\"\"}",
        "{\"exit\":256,\"out\":\"\",\"err\":\"\"}",
        "{\"exit\":1.5,\"out\":\"\",\"err\":\"\"}",
        "{\"exit\":0,\"out\":[],\"err\":\"\"}",
        "{\"exit\":0,\"out\":\"\",\"err\":null}",
    };
    for (const std::string& line : cases) EXPECT_EQ(InstanceWire::decodeReply(line), std::nullopt) << line;
}

}  // namespace
}  // namespace quillory
