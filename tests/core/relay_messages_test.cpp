#include "core/relay_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sodium.h>

#include <array>
#include <cmath>
#include <fstream>
#include <sstream>

#include "core/base64url.h"
#include "core/json_value.h"

namespace quillory {

// Readable failures: show a message as the text it encodes to.
void PrintTo(const RelayInbound& message, std::ostream* os) {
    *os << RelayCodec::encode(message).value_or("<not encodable>");
}
void PrintTo(const RelayOutbound& message, std::ostream* os) {
    *os << RelayCodec::encode(message).value_or("<not encodable>");
}

namespace {

using std::nullopt;

struct EncodeCase {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> expected;
};

TEST(RelayCodecEncode, WritesCompactObjectsWithKeysAscending) {
    const EncodeCase cases[] = {
        {"auth",
         RelayCodec::encode(AuthMessage{.id = "mac1", .edPub = "ED", .xPub = "XP",
                                        .name = "Ada's \"Mac\"\n/漢", .sig = "SIG",
                                        .ts = 1700000000123}),
         R"({"edPub":"ED","id":"mac1","name":"Ada's \"Mac\"\n/漢","role":"mac","sig":"SIG",)"
         R"("t":"auth","ts":1700000000123,"xPub":"XP"})"},
        {"pong", RelayCodec::encode(PongMessage{}), R"({"t":"pong"})"},
        {"pair.open", RelayCodec::encode(PairOpenMessage{.token = "tok", .ttl = 600}),
         R"({"t":"pair.open","token":"tok","ttl":600})"},
        {"pair.decide allow", RelayCodec::encode(PairDecideMessage{.agentId = "a1", .allow = true}),
         R"({"agentId":"a1","allow":true,"t":"pair.decide"})"},
        {"pair.decide refuse", RelayCodec::encode(PairDecideMessage{.agentId = "a1", .allow = false}),
         R"({"agentId":"a1","allow":false,"t":"pair.decide"})"},
        {"pair.revoke", RelayCodec::encode(PairRevokeMessage{.agentId = "a1"}),
         R"({"agentId":"a1","t":"pair.revoke"})"},
        // Sequence numbers are written exactly, also beyond what a double holds.
        {"send", RelayCodec::encode(SendMessage{.to = "a1", .body = "AAAA", .n = 9007199254740993}),
         R"({"body":"AAAA","n":9007199254740993,"t":"send","to":"a1"})"},
        {"outbound variant", RelayCodec::encode(RelayOutbound(PongMessage{})), R"({"t":"pong"})"},
        // Inbound records as a relay writes them: empty optionals are left out.
        {"hello minimal", RelayCodec::encode(HelloMessage{.nonce = "n", .ts = 12.5}),
         R"({"nonce":"n","t":"hello","ts":12.5})"},
        {"hello full",
         RelayCodec::encode(HelloMessage{.relayId = "I", .relayPub = "P", .nonce = "n",
                                         .ts = 1700000000000, .ver = 1, .sig = "S"}),
         R"({"nonce":"n","relayId":"I","relayPub":"P","sig":"S","t":"hello","ts":1700000000000,"ver":1})"},
        {"ok empty", RelayCodec::encode(OkMessage{}), R"({"t":"ok"})"},
        {"err", RelayCodec::encode(ErrMessage{.code = "BUSY", .msg = "later"}),
         R"({"code":"BUSY","msg":"later","t":"err"})"},
        {"ping", RelayCodec::encode(PingMessage{}), R"({"t":"ping"})"},
        {"pair.request",
         RelayCodec::encode(PairRequestMessage{.agentId = "a", .agentEdPub = "E", .agentXPub = "X",
                                               .agentName = "", .from = nullopt}),
         R"({"agentEdPub":"E","agentId":"a","agentName":"","agentXPub":"X","t":"pair.request"})"},
        {"recv", RelayCodec::encode(RecvMessage{.from = "a", .body = "B", .n = -3}),
         R"({"body":"B","from":"a","n":-3,"t":"recv"})"},
        {"presence", RelayCodec::encode(PresenceMessage{.id = "a", .online = true}),
         R"({"id":"a","online":true,"t":"presence"})"},
        {"unknown", RelayCodec::encode(UnknownMessage{"x.y"}), R"({"t":"x.y"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

TEST(RelayCodecEncode, RefusesTextThatIsNotUTF8AndNumbersThatAreNotFinite) {
    EXPECT_EQ(RelayCodec::encode(AuthMessage{.name = std::string("bad \xC3\x28")}), nullopt);
    EXPECT_EQ(RelayCodec::encode(SendMessage{.to = "a", .body = std::string("\xFF")}), nullopt);
    EXPECT_EQ(RelayCodec::encode(UnknownMessage{std::string("\x80")}), nullopt);
    EXPECT_EQ(RelayCodec::encode(HelloMessage{.nonce = "n", .ts = std::nan("")}), nullopt);
    EXPECT_EQ(RelayCodec::encode(OkMessage{.ts = HUGE_VAL}), nullopt);
}

struct DecodeCase {
    const char* text;
    std::optional<RelayInbound> expected;
};

TEST(RelayCodecDecode, ReadsEveryTypeWithItsRequiredAndOptionalMembers) {
    const DecodeCase cases[] = {
        // Not a typed object at all.
        {"", nullopt},
        {"not json", nullopt},
        {"[]", nullopt},
        {R"("ping")", nullopt},
        {R"({"type":"ping"})", nullopt},
        {R"({"t":5})", nullopt},
        {R"({"t":null})", nullopt},
        {R"({"t":"ping"} x)", nullopt},
        {"{\"t\":\"ping\",\"x\":\"\xC3\x28\"}", nullopt},
        // ping and pong, other members ignored.
        {R"({"t":"ping","nonce":5,"x":[1]})", PingMessage{}},
        {R"({"t":"pong"})", PongMessage{}},
        // Unknown types carry their text, whatever else the object holds; case matters.
        {R"({"t":"PING"})", UnknownMessage{"PING"}},
        {R"({"t":"","n":"x"})", UnknownMessage{""}},
        {R"({"t":"Hello","nonce":5})", UnknownMessage{"Hello"}},
        // hello: nonce and ts required; ver must be a whole number.
        {R"({"t":"hello","nonce":"n","ts":17})", HelloMessage{.nonce = "n", .ts = 17}},
        {R"({"t":"hello","nonce":"n"})", nullopt},
        {R"({"t":"hello","ts":17})", nullopt},
        {R"({"t":"hello","nonce":"n","ts":"17"})", nullopt},
        {R"({"t":"hello","nonce":null,"ts":17})", nullopt},
        {R"({"t":"hello","nonce":"n","ts":17,"ver":1.5})", nullopt},
        {R"({"t":"hello","nonce":"n","ts":17,"ver":"1"})", nullopt},
        {R"({"t":"hello","nonce":"n","ts":17,"relayPub":5})", nullopt},
        {R"({"t":"hello","nonce":"n","ts":17,"sig":false})", nullopt},
        {R"({"t":"hello","nonce":"n","ts":1.5,"relayPub":null,"ver":null,"extra":{}})",
         HelloMessage{.nonce = "n", .ts = 1.5}},
        {R"({"t":"hello","nonce":"n","ts":17,"relayId":"I","relayPub":"P","ver":1e0,"sig":"S"})",
         HelloMessage{.relayId = "I", .relayPub = "P", .nonce = "n", .ts = 17, .ver = 1, .sig = "S"}},
        // ok: everything optional.
        {R"({"t":"ok"})", OkMessage{}},
        {R"({"t":"ok","id":"m","ts":3.25})", OkMessage{.id = "m", .ts = 3.25}},
        {R"({"t":"ok","id":7})", nullopt},
        {R"({"t":"ok","ts":"3"})", nullopt},
        // err: code required.
        {R"({"t":"err","code":"BUSY"})", ErrMessage{.code = "BUSY"}},
        {R"({"t":"err","code":"X","msg":"m","to":"a"})", ErrMessage{.code = "X", .msg = "m", .to = "a"}},
        {R"({"t":"err","msg":"m"})", nullopt},
        {R"({"t":"err","code":null})", nullopt},
        {R"({"t":"err","code":"X","to":[]})", nullopt},
        // pair.request: id and both keys required.
        {R"({"t":"pair.request","agentId":"a","agentEdPub":"E","agentXPub":"X"})",
         PairRequestMessage{.agentId = "a", .agentEdPub = "E", .agentXPub = "X"}},
        {R"({"t":"pair.request","agentId":"a","agentEdPub":"E","agentXPub":"X","agentName":"","from":"10.0.0.2"})",
         PairRequestMessage{.agentId = "a", .agentEdPub = "E", .agentXPub = "X", .agentName = "",
                            .from = "10.0.0.2"}},
        {R"({"t":"pair.request","agentId":"a","agentEdPub":"E"})", nullopt},
        {R"({"t":"pair.request","agentId":"a","agentEdPub":"E","agentXPub":"X","agentName":1})", nullopt},
        // recv: n optional, but a whole number when given.
        {R"({"t":"recv","from":"a","body":"B"})", RecvMessage{.from = "a", .body = "B"}},
        {R"({"t":"recv","from":"a","body":"B","n":1e3})", RecvMessage{.from = "a", .body = "B", .n = 1000}},
        {R"({"t":"recv","from":"a","body":"B","n":"5"})", nullopt},
        {R"({"t":"recv","from":"a","body":"B","n":2.5})", nullopt},
        {R"({"t":"recv","from":"a","body":"B","n":1e19})", nullopt},
        {R"({"t":"recv","from":"a"})", nullopt},
        // presence: online must be a boolean, not a number.
        {R"({"t":"presence","id":"a","online":false})", PresenceMessage{.id = "a", .online = false}},
        {R"({"t":"presence","id":"a","online":1})", nullopt},
        {R"({"t":"presence","id":"a"})", nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(RelayCodec::decode(c.text), c.expected) << c.text;
}

TEST(RelayCodecDecode, RelayKeyPrefersANonEmptyRelayPub) {
    struct Case {
        std::optional<std::string> relayId, relayPub, expected;
    };
    const Case cases[] = {
        {nullopt, nullopt, nullopt},
        {"", "", nullopt},
        {"I", nullopt, "I"},
        {"I", "", "I"},
        {"I", "P", "P"},
        {nullopt, "P", "P"},
    };
    for (const auto& c : cases) {
        HelloMessage hello{.relayId = c.relayId, .relayPub = c.relayPub, .nonce = "n"};
        EXPECT_EQ(hello.relayKey(), c.expected)
            << c.relayId.value_or("-") << " / " << c.relayPub.value_or("-");
    }
}

TEST(RelayCodecRoundTrip, EveryRecordDecodesToWhatWasEncoded) {
    const RelayInbound inbound[] = {
        HelloMessage{.relayId = "I", .relayPub = "", .nonce = "n\u00e9", .ts = 0.1, .ver = 2, .sig = "S"},
        HelloMessage{.nonce = "", .ts = -1e-7},
        OkMessage{.id = "m", .ts = 1.5e300},
        ErrMessage{.code = "BANNED", .msg = "tab\there", .to = nullopt},
        PingMessage{},
        PongMessage{},
        PairRequestMessage{.agentId = "a", .agentEdPub = "E", .agentXPub = "X", .agentName = "名",
                           .from = "::1"},
        RecvMessage{.from = "a", .body = "B", .n = INT64_MIN},
        PresenceMessage{.id = "a", .online = true},
        UnknownMessage{"pair.later"},
    };
    for (const auto& message : inbound) {
        auto text = RelayCodec::encode(message);
        ASSERT_TRUE(text);
        EXPECT_EQ(RelayCodec::decode(*text), message) << *text;
    }

    const RelayOutbound outbound[] = {
        AuthMessage{.id = "m", .edPub = "E", .xPub = "X", .name = "", .sig = "S", .ts = -5},
        PongMessage{},
        PairOpenMessage{.token = "t", .ttl = 600},
        PairDecideMessage{.agentId = "a", .allow = true},
        PairRevokeMessage{.agentId = "a"},
        SendMessage{.to = "a", .body = "B", .n = 1},
    };
    for (const auto& message : outbound) {
        auto text = RelayCodec::encode(message);
        ASSERT_TRUE(text);
        EXPECT_EQ(RelayCodec::decodeOutbound(*text), message) << *text;
    }
}

TEST(RelayCodecDecodeOutbound, RequiresEveryMemberAndTheMacRole) {
    const char* refused[] = {
        R"({"t":"auth","id":"m","edPub":"E","xPub":"X","name":"N","sig":"S","ts":1})",
        R"({"t":"auth","role":"agent","id":"m","edPub":"E","xPub":"X","name":"N","sig":"S","ts":1})",
        R"({"t":"auth","role":"mac","id":"m","edPub":"E","xPub":"X","name":"N","sig":"S","ts":1.5})",
        R"({"t":"pair.open","token":"t"})",
        R"({"t":"pair.decide","agentId":"a","allow":"yes"})",
        R"({"t":"pair.revoke"})",
        R"({"t":"send","to":"a","body":"B"})",
        R"({"t":"hello","nonce":"n","ts":1})",
        R"({"t":"PONG"})",
    };
    for (const char* text : refused) EXPECT_EQ(RelayCodec::decodeOutbound(text), nullopt) << text;
}

TEST(RelayCodecAgentSide, EveryRecordDecodesToWhatWasEncoded) {
    const AgentOutbound fromAgent[] = {
        AgentAuthMessage{.id = "a", .edPub = "E", .xPub = "X", .name = "Bot", .sig = "S", .ts = 7},
        PongMessage{},
        PairMessage{.token = "t", .macId = "m"},
        SendMessage{.to = "m", .body = "B", .n = 3},
    };
    for (const auto& message : fromAgent) {
        auto text = RelayCodec::encode(message);
        ASSERT_TRUE(text);
        EXPECT_EQ(RelayCodec::decodeFromAgent(*text), message) << *text;
    }
    const AgentInbound forAgent[] = {
        HelloMessage{.relayPub = "K", .nonce = "n", .ts = 1, .sig = "S"},
        OkMessage{.id = "a"},
        ErrMessage{.code = "ID_TAKEN", .msg = "m"},
        PingMessage{},
        PairedMessage{.macId = "m", .allow = true},
        RecvMessage{.from = "m", .body = "B", .n = 1},
        PresenceMessage{.id = "m", .online = false},
        RevokedMessage{.macId = "m"},
        UnknownMessage{"later"},
    };
    for (const auto& message : forAgent) {
        auto text = RelayCodec::encode(message);
        ASSERT_TRUE(text);
        EXPECT_EQ(RelayCodec::decodeForAgent(*text), message) << *text;
    }
    EXPECT_EQ(*RelayCodec::encode(AgentAuthMessage{.id = "a", .edPub = "E", .xPub = "X", .name = "", .sig = "S", .ts = 1}),
              R"({"edPub":"E","id":"a","name":"","role":"agent","sig":"S","t":"auth","ts":1,"xPub":"X"})");
}

TEST(RelayCodecAgentSide, RefusesWhatTheOtherSideWouldSay) {
    const char* refusedFromAgent[] = {
        R"({"t":"auth","role":"mac","id":"m","edPub":"E","xPub":"X","name":"N","sig":"S","ts":1})",
        R"({"t":"pair","token":"t"})",
        R"({"t":"send","to":"m","body":"B","n":"1"})",
        R"({"t":"pair.open","token":"t","ttl":600})",
        R"([1])",
    };
    for (const char* text : refusedFromAgent) EXPECT_EQ(RelayCodec::decodeFromAgent(text), nullopt) << text;
    EXPECT_EQ(RelayCodec::decodeForAgent(R"({"t":"pair.request","agentId":"a","agentEdPub":"E","agentXPub":"X"})"),
              AgentInbound(UnknownMessage{"pair.request"}));
    EXPECT_EQ(RelayCodec::decodeForAgent(R"({"t":"paired","macId":"m"})"), nullopt);
    EXPECT_EQ(RelayCodec::decodeForAgent(R"({"t":"recv","from":"m"})"), nullopt);
}

// ---- frames read in place --------------------------------------------------------------------

// The send the general readers make of text (the Mac's and the agent's read it alike), or none.
std::optional<SendMessage> generalSend(std::string_view text) {
    const std::optional<RelayOutbound> fromMac = RelayCodec::decodeOutbound(text);
    const std::optional<AgentOutbound> fromAgent = RelayCodec::decodeFromAgent(text);
    const SendMessage* macSend = fromMac ? std::get_if<SendMessage>(&*fromMac) : nullptr;
    const SendMessage* agentSend = fromAgent ? std::get_if<SendMessage>(&*fromAgent) : nullptr;
    EXPECT_EQ(macSend == nullptr, agentSend == nullptr) << text;
    if (macSend == nullptr || agentSend == nullptr) return nullopt;
    EXPECT_EQ(*macSend, *agentSend) << text;
    return *macSend;
}

// Wherever the in-place reader reads text, the general readers read the same members, and the
// recv written from the views is the general writer's text byte for byte.
void expectInPlaceAgreesWithGeneral(std::string_view text) {
    const std::optional<SendView> view = RelayCodec::decodeSendInPlace(text);
    if (!view) return;
    const std::optional<SendMessage> general = generalSend(text);
    ASSERT_TRUE(general) << "read in place only: " << text;
    EXPECT_EQ(*view, (SendView{general->to, general->body, general->n})) << text;
    for (const std::string from : {"mac-1", "agent.x:y_z-9", "", "quote\"back\\slash\nname"}) {
        EXPECT_EQ(RelayCodec::encodeRecv(from, *view),
                  RelayCodec::encode(RecvMessage{.from = from, .body = general->body, .n = general->n}))
            << text;
    }
}

TEST(RelayCodecInPlace, ReadsEverySendEncodeWritesWithAPlainBody) {
    constexpr std::int64_t twoTo53 = std::int64_t{1} << 53;
    const SendMessage messages[] = {
        {.to = "agent-1", .body = "QUJDRA-_0123456789abcdefXYZ", .n = 1},
        {.to = "a", .body = "", .n = 0},
        {.to = "", .body = "x", .n = -1},
        {.to = "mac.1:2_3", .body = " !#$%&'()*+,-./:;<=>?@[]^_`{|}~", .n = 1700000000123},
        {.to = "a", .body = std::string(100'000, 'Q'), .n = twoTo53},
        {.to = "a", .body = "b", .n = -twoTo53},
        // A body that looks like the members around it, quotes and all, is escaped: not plain.
        {.to = "a", .body = R"(","n":1,"t":"send","to":")", .n = 2},
    };
    for (const SendMessage& message : messages) {
        const std::string text = *RelayCodec::encode(message);
        SCOPED_TRACE(text.substr(0, 80));
        const std::optional<SendView> view = RelayCodec::decodeSendInPlace(text);
        if (message.body.find('"') != std::string::npos) {
            EXPECT_EQ(view, nullopt);
            continue;
        }
        ASSERT_TRUE(view);
        EXPECT_EQ(*view, (SendView{message.to, message.body, message.n}));
        // Views into the text itself, not copies.
        EXPECT_GE(view->body.data(), text.data());
        EXPECT_LE(view->body.data() + view->body.size(), text.data() + text.size());
        expectInPlaceAgreesWithGeneral(text);
    }
}

TEST(RelayCodecInPlace, LeavesEveryOtherFormToTheGeneralReaders) {
    struct Case {
        const char* name;
        std::string text;
        bool generalReads;
    };
    const Case cases[] = {
        {"escaped quote", *RelayCodec::encode(SendMessage{"a", "x\"y", 1}), true},
        {"escaped line feed", *RelayCodec::encode(SendMessage{"a", "x\ny", 1}), true},
        {"escaped backslash", *RelayCodec::encode(SendMessage{"a", "x\\y", 1}), true},
        {"escaped control", *RelayCodec::encode(SendMessage{"a", std::string("x\x01y"), 1}), true},
        {"non-ASCII body", *RelayCodec::encode(SendMessage{"a", "h\xC3\xA9", 1}), true},
        {"DEL in the body", *RelayCodec::encode(SendMessage{"a", "x\x7Fy", 1}), true},
        {"non-ASCII to", *RelayCodec::encode(SendMessage{"\xC3\xA9", "b", 1}), true},
        {"escape the writer does not use", R"({"body":"a\/b","n":1,"t":"send","to":"a"})", true},
        {"escaped to", R"({"body":"b","n":1,"t":"send","to":"\u0061"})", true},
        // The general reader reads n as a double: such an n comes out of it rounded.
        {"n beyond 2^53", *RelayCodec::encode(SendMessage{"a", "b", 9007199254740993}), true},
        {"n below -2^53", *RelayCodec::encode(SendMessage{"a", "b", -9007199254740993}), true},
        {"n with a fraction of zero", R"({"body":"b","n":5.0,"t":"send","to":"a"})", true},
        {"n with an exponent", R"({"body":"b","n":1e3,"t":"send","to":"a"})", true},
        {"n minus zero", R"({"body":"b","n":-0,"t":"send","to":"a"})", true},
        {"n with a leading zero", R"({"body":"b","n":07,"t":"send","to":"a"})", false},
        {"n with a plus", R"({"body":"b","n":+7,"t":"send","to":"a"})", false},
        {"n a string", R"({"body":"b","n":"7","t":"send","to":"a"})", false},
        {"members in another order", R"({"t":"send","to":"a","body":"b","n":1})", true},
        {"white space", R"({ "body":"b","n":1,"t":"send","to":"a"})", true},
        {"trailing line feed", std::string(R"({"body":"b","n":1,"t":"send","to":"a"})") + "\n", true},
        {"another member", R"({"body":"b","n":1,"t":"send","to":"a","x":[1]})", true},
        {"a repeated member", R"({"body":"b","body":"c","n":1,"t":"send","to":"a"})", true},
        {"another type", R"({"body":"b","n":1,"t":"sent","to":"a"})", false},
        {"quote inside the body", R"({"body":"a"b","n":1,"t":"send","to":"a"})", false},
        {"quote inside to", R"({"body":"b","n":1,"t":"send","to":"a"b"})", false},
        {"cut short", R"({"body":"b","n":1,"t":"send","to":"a")", false},
        {"nothing after the body", R"({"body":"b)", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RelayCodec::decodeSendInPlace(c.text), nullopt);
        EXPECT_EQ(generalSend(c.text).has_value(), c.generalReads);
    }
}

// Every text one edit away from a send: the in-place reader either leaves it alone or reads
// what the general readers read.
// Calls check with every text one edit away from text: each byte replaced by, or preceded by,
// each of bytes (and, at the end, followed by it), and each byte left out.
void forEveryTextOneEditAway(const std::string& text, std::string bytes,
                             const std::function<void(const std::string&)>& check) {
    bytes += '\0';
    for (std::size_t i = 0; i <= text.size(); ++i) {
        for (const char byte : bytes) {
            std::string changed = text;
            if (i < text.size()) changed[i] = byte;
            check(changed);
            std::string inserted = text;
            inserted.insert(i, 1, byte);
            check(inserted);
        }
        if (i < text.size()) check(std::string(text).erase(i, 1));
    }
}

TEST(RelayCodecInPlace, AgreesWithTheGeneralReadersOnEveryTextOneEditAway) {
    forEveryTextOneEditAway(*RelayCodec::encode(SendMessage{"agent-1", "QUJD-_9z", 42}),
                            "\"\\ 0129-+.:,{}[]aentsbody\x7F\x01\xC3",
                            [](const std::string& text) { expectInPlaceAgreesWithGeneral(text); });
}

// A recv read in place must read as the general reader reads it. A leading space keeps the
// in-place reader out (it takes only the writer's exact form), so " " + text is read the general
// way; the Mac's and the agent's readers must agree with it on every text.
void expectRecvReadsAsTheGeneralReaderReadsIt(const std::string& text) {
    const std::optional<RelayInbound> general = RelayCodec::decode(" " + text);
    const std::optional<RecvMessage> inPlace = RelayCodec::decodeRecvInPlace(text);
    if (inPlace) {
        ASSERT_TRUE(general && std::holds_alternative<RecvMessage>(*general)) << "read in place only: " << text;
        EXPECT_EQ(*inPlace, std::get<RecvMessage>(*general)) << text;
    }
    EXPECT_EQ(RelayCodec::decode(text), general) << text;
    const std::optional<AgentInbound> forAgent = RelayCodec::decodeForAgent(text);
    const std::optional<AgentInbound> forAgentGeneral = RelayCodec::decodeForAgent(" " + text);
    EXPECT_EQ(forAgent.has_value(), forAgentGeneral.has_value()) << text;
    if (forAgent && forAgentGeneral) {
        EXPECT_TRUE(*forAgent == *forAgentGeneral) << text;
    }
}

TEST(RelayCodecInPlace, ReadsEveryRecvEncodeWritesAsTheGeneralReaderDoes) {
    constexpr std::int64_t twoTo53 = std::int64_t{1} << 53;
    const RecvMessage messages[] = {
        {.from = "agent-1", .body = "QUJDRA-_0123456789abcdefXYZ", .n = 1},
        {.from = "", .body = "", .n = 0},
        {.from = "mac.1:2_3", .body = " !#$%&'()*+,-./:;<=>?@[]^_`{|}~", .n = -twoTo53},
        {.from = "a", .body = std::string(100'000, 'Q'), .n = twoTo53},
        {.from = "a", .body = R"(","from":"x","n":1,"t":"recv"})", .n = 2},  // escaped: not plain
        {.from = "h\xC3\xA9", .body = "b", .n = 3},
        {.from = "a", .body = "b", .n = twoTo53 + 1},  // beyond what the general reader keeps exact
        {.from = "a", .body = "b", .n = nullopt},
    };
    const auto plainText = [](const std::string& text) {
        return std::all_of(text.begin(), text.end(),
                           [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
    };
    for (const RecvMessage& message : messages) {
        const std::string text = *RelayCodec::encode(message);
        SCOPED_TRACE(text.substr(0, 80));
        const bool plain = plainText(message.body) && plainText(message.from) && message.n && *message.n <= twoTo53;
        EXPECT_EQ(RelayCodec::decodeRecvInPlace(text).has_value(), plain);
        expectRecvReadsAsTheGeneralReaderReadsIt(text);
    }
}

TEST(RelayCodecInPlace, RecvAgreesWithTheGeneralReaderOnEveryTextOneEditAway) {
    forEveryTextOneEditAway(*RelayCodec::encode(RecvMessage{"mac-1", "QUJD-_9z", 42}),
                            "\"\\ 0129-+.:,{}[]aefmnorstvby\x7F\x01\xC3",
                            [](const std::string& text) { expectRecvReadsAsTheGeneralReaderReadsIt(text); });
}

TEST(RelayCodecTime, RoundsMillisecondsHalfAwayFromZero) {
    EXPECT_EQ(RelayCodec::nowMilliseconds(1.0005), 1001);
    EXPECT_EQ(RelayCodec::nowMilliseconds(1.0004), 1000);
    EXPECT_EQ(RelayCodec::nowMilliseconds(-1.0005), -1001);
    EXPECT_EQ(RelayCodec::nowMilliseconds(1700000000.123), 1700000000123);

    using namespace std::chrono;
    const system_clock::time_point base{milliseconds(1700000000123)};
    struct Case {
        nanoseconds offset;
        std::int64_t expected;
    };
    const Case cases[] = {
        {nanoseconds(0), 1700000000123},
        {nanoseconds(400'000), 1700000000123},
        {nanoseconds(499'999), 1700000000123},
        {nanoseconds(500'000), 1700000000124},
        {nanoseconds(600'000), 1700000000124},
        {nanoseconds(-500'000), 1700000000123},  // 122.5 ms: a half, rounded up
        {nanoseconds(-500'001), 1700000000122},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RelayCodec::nowMilliseconds(base + duration_cast<system_clock::duration>(c.offset)),
                  c.expected)
            << c.offset.count() << " ns";
    }
    const system_clock::time_point beforeEpoch{-duration_cast<system_clock::duration>(microseconds(1500))};
    EXPECT_EQ(RelayCodec::nowMilliseconds(beforeEpoch), -2);
}

TEST(RelayCodecPayloads, CanonicalTextOfTheSignedObjects) {
    EXPECT_EQ(CanonicalJSON::string(RelayCodec::authPayload("mac", "N", 1700000000123)),
              R"({"id":"mac","nonce":"N","ts":1700000000123})");
    EXPECT_EQ(CanonicalJSON::string(RelayCodec::helloPayload("KEY", "N", 1700000000123)),
              R"({"nonce":"N","relayId":"KEY","ts":1700000000123})");
    EXPECT_EQ(CanonicalJSON::string(RelayCodec::helloPayload("KEY", "N", 0.5)),
              R"({"nonce":"N","relayId":"KEY","ts":0.5})");
}

// ---- Signatures made by an independent Ed25519 implementation (tests/data/relay) --------

class RelayVectors : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

    void SetUp() override {
        std::ifstream in(std::string(QUILLORY_TEST_DATA) + "/relay/vectors.json");
        ASSERT_TRUE(in) << "missing vectors.json";
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = JSONValue::parse(text.str());
        ASSERT_TRUE(parsed && parsed->objectValue());
        vectors = std::move(*parsed);
    }

    static std::string text(const JSONValue& object, std::string_view key) {
        const JSONValue* member = object[key];
        return member ? member->stringValue().value_or("") : "";
    }

    static std::array<unsigned char, crypto_sign_SEEDBYTES> seed(const JSONValue& party) {
        std::array<unsigned char, crypto_sign_SEEDBYTES> bytes{};
        const std::string hex = text(party, "seedHex");
        EXPECT_EQ(sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr,
                                 nullptr, nullptr),
                  0);
        return bytes;
    }

    // Checks one signature both ways: it verifies under the public key, and signing the same
    // bytes with the key pair from the seed gives it back byte for byte.
    static void checkSignature(const JSONValue& party, const std::string& publicKeyB64,
                               const std::string& payload, const std::string& signatureB64) {
        auto publicKey = Base64URL::decode(publicKeyB64);
        auto signature = Base64URL::decode(signatureB64);
        ASSERT_TRUE(publicKey && publicKey->size() == crypto_sign_PUBLICKEYBYTES);
        ASSERT_TRUE(signature && signature->size() == crypto_sign_BYTES);
        const auto* message = reinterpret_cast<const unsigned char*>(payload.data());
        EXPECT_EQ(crypto_sign_verify_detached(signature->data(), message, payload.size(),
                                              publicKey->data()),
                  0);

        std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
        std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
        auto seedBytes = seed(party);
        ASSERT_EQ(crypto_sign_seed_keypair(pk.data(), sk.data(), seedBytes.data()), 0);
        EXPECT_EQ(Base64URL::encode(pk.data(), pk.size()), publicKeyB64);
        std::array<unsigned char, crypto_sign_BYTES> resigned{};
        crypto_sign_detached(resigned.data(), nullptr, message, payload.size(), sk.data());
        EXPECT_EQ(Base64URL::encode(resigned.data(), resigned.size()), signatureB64);
    }

    JSONValue vectors;
};

TEST_F(RelayVectors, HelloIsVerifiedOverTheCanonicalPayloadOfItsRelayKey) {
    const JSONValue& relay = *vectors["relay"];
    const JSONValue::Array* cases = vectors["hello"]->arrayValue();
    ASSERT_TRUE(cases && cases->size() == 2);
    for (const JSONValue& c : *cases) {
        // The relay's own message, as it arrives.
        auto decoded = RelayCodec::decode(text(c, "message"));
        ASSERT_TRUE(decoded && std::holds_alternative<HelloMessage>(*decoded));
        const auto& hello = std::get<HelloMessage>(*decoded);
        ASSERT_EQ(hello.relayKey(), text(relay, "edPub"));
        ASSERT_TRUE(hello.sig);
        EXPECT_EQ(hello.ts, *c["ts"]->doubleValue());

        const std::string payload =
            CanonicalJSON::string(RelayCodec::helloPayload(*hello.relayKey(), hello.nonce, hello.ts));
        EXPECT_EQ(payload, text(c, "payload"));
        checkSignature(relay, *hello.relayKey(), payload, *hello.sig);
    }
}

TEST_F(RelayVectors, AuthPayloadAndMessageMatchByteForByte) {
    const JSONValue& mac = *vectors["mac"];
    for (const JSONValue& c : *vectors["auth"]->arrayValue()) {
        const auto ts = static_cast<std::int64_t>(*c["ts"]->doubleValue());
        const std::string payload = CanonicalJSON::string(
            RelayCodec::authPayload(text(c, "id"), text(c, "nonce"), static_cast<double>(ts)));
        EXPECT_EQ(payload, text(c, "payload"));
        checkSignature(mac, text(mac, "edPub"), payload, text(c, "sig"));

        AuthMessage auth{.id = text(c, "id"), .edPub = text(mac, "edPub"), .xPub = text(c, "xPub"),
                         .name = text(c, "name"), .sig = text(c, "sig"), .ts = ts};
        EXPECT_EQ(RelayCodec::encode(auth), text(c, "message"));
    }
}

}  // namespace
}  // namespace quillory
