#include "core/rpc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillory {
namespace {

JSONValue parsed(std::string_view text) {
    std::optional<JSONValue> value = JSONValue::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(JSONValue());
}

const JSONValue kEmptyObject = JSONValue(JSONValue::Object{});

TEST(RPCRequestTest, DecodeReadsIdMethodAndParams) {
    struct Case {
        std::string_view text;
        RPCRequest expected;
    };
    const Case cases[] = {
        {R"({"id":"1","m":"sys.info"})", {"1", "sys.info", kEmptyObject}},
        {R"({"id":"1","m":"x","p":[1,2]})", {"1", "x", parsed("[1,2]")}},
        {R"({"id":"1","m":"x","p":null})", {"1", "x", JSONValue()}},
        {R"({"id":"1","m":"x","p":"text"})", {"1", "x", JSONValue("text")}},
        {R"({"extra":true,"p":{"cmd":"ls"},"m":"run","id":"7"})", {"7", "run", parsed(R"({"cmd":"ls"})")}},
        {R"( {"id":"","m":""} )", {"", "", kEmptyObject}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(RPCRequest::decode(c.text), c.expected);
    }
}

TEST(RPCRequestTest, DecodeRejectsMalformedEnvelopes) {
    const std::string_view rejected[] = {
        R"({"id":1,"m":"x"})",        // numeric id
        R"({"m":"x"})",               // no id
        R"({"id":"1"})",              // no method
        R"({"id":"1","m":null})",     // method of another kind
        R"({"id":null,"m":"x"})",
        "[]",
        R"("text")",
        "42",
        "",
        R"({"id":"1","m":"x")",       // unreadable
        "{\"id\":\"\xFF\",\"m\":\"x\"}",  // invalid UTF-8
    };
    for (std::string_view text : rejected) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_EQ(RPCRequest::decode(text), std::nullopt);
    }
}

TEST(RPCRequestTest, EncodedIsCanonicalAndDecodesBack) {
    const RPCRequest request{"7", "run", parsed(R"({"cmd":"ls"})")};
    EXPECT_EQ(request.encoded(), R"({"id":"7","m":"run","p":{"cmd":"ls"}})");
    EXPECT_EQ(RPCRequest::decode(request.encoded()), request);

    const RPCRequest scalar{"q\"\n", "fs.get", JSONValue(2.5)};
    EXPECT_EQ(scalar.encoded(), R"({"id":"q\"\n","m":"fs.get","p":2.5})");
    EXPECT_EQ(RPCRequest::decode(scalar.encoded()), scalar);
}

TEST(RPCRequestTest, AccessorsGiveOnlyTheirOwnKind) {
    const RPCRequest request = RPCRequest::decode(
        R"({"id":"1","m":"x","p":{"s":"3","n":-2.9,"big":1e19,"edge":9e18,"b":false,"one":1,"nul":null,"o":{"k":[]}}})")
        .value();
    // Strings.
    EXPECT_EQ(request.string("s"), "3");
    EXPECT_EQ(request.string("n"), std::nullopt);
    // Integers: truncated toward zero, bounded, never from text.
    EXPECT_EQ(request.integer("n"), -2);
    EXPECT_EQ(request.integer("one"), 1);
    EXPECT_EQ(request.integer("edge"), 9000000000000000000);
    EXPECT_EQ(request.integer("big"), std::nullopt);
    EXPECT_EQ(request.integer("s"), std::nullopt);
    // Doubles.
    EXPECT_EQ(request.number("n"), -2.9);
    EXPECT_EQ(request.number("big"), 1e19);
    EXPECT_EQ(request.number("b"), std::nullopt);
    // Booleans: false is a value; 1 is not a boolean.
    EXPECT_EQ(request.boolean("b"), false);
    EXPECT_EQ(request.boolean("one"), std::nullopt);
    // Raw members, including null, which is present.
    EXPECT_EQ(request.param("o"), parsed(R"({"k":[]})"));
    EXPECT_EQ(request.param("nul"), JSONValue());
    // Absent names give nothing from every accessor.
    EXPECT_EQ(request.param("missing"), std::nullopt);
    EXPECT_EQ(request.string("missing"), std::nullopt);
    EXPECT_EQ(request.integer("missing"), std::nullopt);
    EXPECT_EQ(request.number("missing"), std::nullopt);
    EXPECT_EQ(request.boolean("missing"), std::nullopt);
}

TEST(RPCRequestTest, AccessorsGiveNothingWhenParamsIsNotAnObject) {
    const JSONValue nonObjects[] = {parsed(R"(["s",1,true])"), JSONValue("s"), JSONValue(), JSONValue(true)};
    for (const JSONValue& params : nonObjects) {
        SCOPED_TRACE(CanonicalJSON::string(params));
        const RPCRequest request{"1", "x", params};
        EXPECT_EQ(request.param("s"), std::nullopt);
        EXPECT_EQ(request.string("s"), std::nullopt);
        EXPECT_EQ(request.integer("0"), std::nullopt);
        EXPECT_EQ(request.number("0"), std::nullopt);
        EXPECT_EQ(request.boolean("0"), std::nullopt);
    }
}

TEST(RPCErrorCodeTest, WireTextsRoundTripExactly) {
    const std::pair<RPCErrorCode, std::string_view> table[] = {
        {RPCErrorCode::denied, "DENIED"}, {RPCErrorCode::timeout, "TIMEOUT"},
        {RPCErrorCode::policy, "POLICY"}, {RPCErrorCode::eio, "EIO"},
        {RPCErrorCode::enoent, "ENOENT"}, {RPCErrorCode::ebusy, "EBUSY"},
        {RPCErrorCode::badParams, "BAD_PARAMS"},
    };
    for (const auto& [code, raw] : table) {
        EXPECT_EQ(rawValue(code), raw);
        EXPECT_EQ(rpcErrorCodeFromRaw(raw), code);
    }
    for (std::string_view other : {"denied", "Denied", "DENIED ", "BADPARAMS", "", "badParams"}) {
        EXPECT_EQ(rpcErrorCodeFromRaw(other), std::nullopt) << other;
    }
}

TEST(RPCOutboundTest, CasesEncodeToTheirWireForms) {
    struct Case {
        RPCOutbound message;
        RPCOutbound::Kind kind;
        bool terminal;
        std::string_view encoded;
    };
    const Case cases[] = {
        {RPCOutbound::ok("7"), RPCOutbound::Kind::response, true, R"({"id":"7","r":{}})"},
        {RPCOutbound::fail("7", RPCErrorCode::badParams, "run needs cmd"), RPCOutbound::Kind::failure, true,
         R"({"e":{"code":"BAD_PARAMS","msg":"run needs cmd"},"id":"7"})"},
        {RPCOutbound::failure("8", "RATE", "slow down"), RPCOutbound::Kind::failure, true,
         R"({"e":{"code":"RATE","msg":"slow down"},"id":"8"})"},
        {RPCOutbound::stream("9", parsed(R"({"out":"hi\n"})")), RPCOutbound::Kind::stream, false,
         R"({"id":"9","s":{"out":"hi\n"}})"},
        {RPCOutbound::response("10", JSONValue::integer(3)), RPCOutbound::Kind::response, true,
         R"({"id":"10","r":3})"},
        {RPCOutbound::stream("11", JSONValue()), RPCOutbound::Kind::stream, false, R"({"id":"11","s":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.encoded));
        EXPECT_EQ(c.message.kind(), c.kind);
        EXPECT_EQ(c.message.isTerminal(), c.terminal);
        EXPECT_EQ(c.message.encoded(), c.encoded);
        EXPECT_EQ(c.message.json(), parsed(c.encoded));
    }
}

TEST(RPCOutboundTest, PayloadsAreKeptAsGiven) {
    const RPCOutbound failure = RPCOutbound::fail("a", RPCErrorCode::enoent, "no such file");
    EXPECT_EQ(failure.id(), "a");
    EXPECT_EQ(failure.value(), RPCOutbound::Value(RPCOutbound::Failure{"a", "ENOENT", "no such file"}));

    const RPCOutbound chunk = RPCOutbound::stream("b", JSONValue("x"));
    EXPECT_EQ(chunk.id(), "b");
    EXPECT_EQ(chunk.value(), RPCOutbound::Value(RPCOutbound::Stream{"b", JSONValue("x")}));
    EXPECT_NE(chunk, RPCOutbound::response("b", JSONValue("x")));
    EXPECT_EQ(RPCOutbound::ok("c"), RPCOutbound::response("c", kEmptyObject));
}

// encoded() writes the envelope itself; it must stay the canonical text of json() for any body.
TEST(RPCOutboundTest, EncodedIsTheCanonicalTextOfJson) {
    std::string longText;
    while (longText.size() < 100000) longText += "line \"quoted\"\tC:\\dir r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80\n";
    JSONValue::Object unsorted;  // filled out of order, with keys that sort by code point
    unsorted.emplace("zeta", JSONValue::integer(-42));
    unsorted.emplace("Alpha", JSONValue(0.1));
    unsorted.emplace("_", JSONValue(1e-5));
    unsorted.emplace("e\xCC\x81", JSONValue("decomposed key"));
    unsorted.emplace("\xC3\xA9t\xC3\xA9", JSONValue(std::numeric_limits<double>::quiet_NaN()));
    unsorted.emplace("a\"b\\c\n", JSONValue(9007199254740992.0));
    const std::vector<JSONValue> bodies = {
        JSONValue(),
        JSONValue(true),
        JSONValue(-0.0),
        JSONValue(1.5e300),
        JSONValue(""),
        JSONValue(longText),
        JSONValue("bad \xFF utf-8 \xC3"),
        JSONValue(JSONValue::Object{}),
        JSONValue(JSONValue::Array{}),
        JSONValue(unsorted),
        JSONValue(JSONValue::Object{{"out", JSONValue(longText)}, {"n", JSONValue::integer(7)}}),
        parsed(R"({"z":{"y":[1,2.5,{"b":null,"a":"\u0001\u001f"}],"x":{}},"data":"QUJD","A":[[],[[]]]})"),
        JSONValue::strings({"a.txt", "notes \"draft\".md", "\xE6\x97\xA5\xE6\x9C\xAC"}),
    };
    const std::string ids[] = {"7", "", "id \"with\" \\ and \x01", "\xE6\x97\xA5", "\xFF"};
    for (const std::string& id : ids) {
        for (size_t i = 0; i < bodies.size(); ++i) {
            SCOPED_TRACE(testing::PrintToString(id) + " body " + std::to_string(i));
            for (const RPCOutbound& message : {RPCOutbound::stream(id, bodies[i]), RPCOutbound::response(id, bodies[i])}) {
                EXPECT_EQ(message.encoded(), CanonicalJSON::string(message.json()));
            }
        }
        for (const auto& [code, text] : {std::pair<std::string, std::string>{"EIO", "read failed"},
                                         {"", ""},
                                         {"CO\"DE", "line\nbreak \xC3\xA9 \xFF"},
                                         {"POLICY", longText}}) {
            const RPCOutbound failure = RPCOutbound::failure(id, code, text);
            EXPECT_EQ(failure.encoded(), CanonicalJSON::string(failure.json())) << testing::PrintToString(id);
        }
    }
}

// A written message stands for the plain one: same kind, id, text and (read back) value; its text
// is shared, not copied, by whoever sends it.
TEST(RPCOutboundTest, WrittenMessageReadsBackAsThePlainOne) {
    const JSONValue body = parsed(R"({"data":"QUJD","eof":false,"size":3,"z":[1,{"a":"\u0001"}]})");
    for (const RPCOutbound& plain : {RPCOutbound::stream("s-1", body), RPCOutbound::response("id \"2\"", body)}) {
        const RPCOutbound written = RPCOutbound::written(plain.kind(), plain.id(), plain.encoded());
        EXPECT_TRUE(written.isWritten());
        EXPECT_FALSE(plain.isWritten());
        EXPECT_EQ(written.kind(), plain.kind());
        EXPECT_EQ(written.id(), plain.id());
        EXPECT_EQ(written.isTerminal(), plain.isTerminal());
        EXPECT_EQ(written.encoded(), plain.encoded());
        EXPECT_EQ(written.value(), plain.value());
        EXPECT_EQ(written.json(), plain.json());
        EXPECT_EQ(written, plain);
        const RPCOutbound copy = written;  // copies share the text
        EXPECT_EQ(copy.sharedEncoded(), written.sharedEncoded());
        EXPECT_EQ(*plain.sharedEncoded(), plain.encoded());
    }
}

// Reading a request in place (the opened frame's own buffer, padded) must give what the copying
// reader gives, for every kind of request, a large one among them.
TEST(RPCRequestTest, DecodeInPlaceMatchesDecodeOfACopy) {
    const std::string piece(1 << 20, 'Q');
    const std::string texts[] = {
        R"({"id":"1","m":"sys.info"})",
        R"({"id":"1","m":"x","p":[1,2]})",
        R"({"p":{"cmd":"ls \"-l\""},"m":"run","id":"7","extra":[true,null]})",
        R"({"id":"8","m":"fs.put","p":{"path":"/tmp/a","data":")" + piece + R"("}})",
        R"({"id":1,"m":"x"})",
        R"({"id":"1","m":"x"} trailing)",
        R"({"id":"1","m":"x")",
        "5",
        "",
        "\"text\"",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        EXPECT_EQ(RPCRequest::decode(std::move(bytes)), RPCRequest::decode(std::string_view(text)));
    }
}

}  // namespace
}  // namespace quillory

namespace quillory {
namespace {

// Taking the value out gives what value() gave, for a message built and for one written as text.
TEST(RPCOutboundTest, TakeValueGivesTheValueOfBothForms) {
    const RPCOutbound built = RPCOutbound::response("7", JSONValue(JSONValue::Object{{"data", JSONValue("QUJD")}}));
    const RPCOutbound written = RPCOutbound::written(RPCOutbound::Kind::response, "7", built.encoded());
    for (const RPCOutbound& message : {built, written}) {
        RPCOutbound copy = message;
        EXPECT_EQ(std::move(copy).takeValue(), message.value());
    }
}

}  // namespace
}  // namespace quillory
