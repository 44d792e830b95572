#include "tools/agent/agent_cli.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "tests/support/file_text.h"
#include "tests/support/permission_bits.h"
#include "tests/support/tcp_proxy.h"
#include "tests/tools/agent/paired_mac_fixture.h"

namespace quillory {
namespace {

using testing::AgentRun;
using testing::LoopbackRelay;
using testing::permissionBits;

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QCoreApplication>("agent_cli_test", testing::prepareAgentTestProcess));

class AgentCliTest : public testing::PairedMacFixture {};

std::string randomBytes(std::size_t count) {
    const Bytes bytes = Identity::randomBytes(count);
    return std::string(bytes.begin(), bytes.end());
}

// The counter of a request id, after the run's random part.
std::string counterOf(const std::string& id) {
    const std::size_t dot = id.rfind('.');
    return dot == std::string::npos ? std::string() : id.substr(dot + 1);
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}


// ---- pairing ----------------------------------------------------------------------------------

TEST_F(AgentCliTest, PairsFromAPastedBlockAndKeepsItsKeysPrivate) {
    const AgentRun run = agent({"pair", "--name", "Build bot", pairingBlock()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("Paired with \"Desk\" (" + identity_.macId() + ")"), std::string::npos) << run.out;

    const std::unique_ptr<Identity> agentIdentity = AgentStore(agentFolder()).identity();
    ASSERT_TRUE(agentIdentity);
    EXPECT_EQ(permissionBits(agentFolder()), 0700u);
    EXPECT_EQ(permissionBits(agentFolder() / "identity.v1"), 0600u);
    EXPECT_EQ(permissionBits(agentFolder() / "agent.json"), 0600u);
    EXPECT_TRUE(relay_.paired(identity_.macId(), agentIdentity->macId()));
    EXPECT_EQ(relay_.agentName(agentIdentity->macId()), "Build bot");

    // The Mac knows the agent by the keys it holds.
    const std::vector<AuthorizedAgent> agents = settings_->current().agents;
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0].id, agentIdentity->macId());
    EXPECT_EQ(agents[0].name, "Build bot");
    EXPECT_EQ(agents[0].xPub, agentIdentity->xPublicKeyB64());

    // The Mac as kept: the code's keys and relay, and the plain transport loopback fell back to.
    const AgentRun macs = agent({"macs", "--json"});
    ASSERT_EQ(macs.code, 0) << macs.err;
    const std::optional<JSONValue> list = JSONValue::parse(macs.out);
    ASSERT_TRUE(list && list->arrayValue() && list->arrayValue()->size() == 1) << macs.out;
    const JSONValue& mac = list->arrayValue()->front();
    EXPECT_EQ(mac["id"]->stringValue(), identity_.macId());
    EXPECT_EQ(mac["name"]->stringValue(), "Desk");
    EXPECT_EQ(mac["xPub"]->stringValue(), identity_.xPublicKeyB64());
    EXPECT_EQ(mac["relay"]->stringValue(), relay_.endpoint());
    EXPECT_EQ(mac["relayKey"]->stringValue(), relay_.publicKey());
    EXPECT_EQ(mac["transport"]->stringValue(), "ws");
    // No secret key leaves the secret file.
    EXPECT_EQ(macs.out.find(Base64URL::encode(agentIdentity->signing().raw().data(), 32)), std::string::npos);
}

// `quillory pair | quillory-agent pair -`: the one-time code is in no process's arguments.
TEST_F(AgentCliTest, PairingReadsTheBlockOrTheBareCodeFromStandardInput) {
    struct Case {
        std::string name;
        std::function<std::string()> input;
        int code;
        std::string says;  // on standard error
    };
    const std::vector<Case> cases = {
        {"no code", [] { return std::string("Run this one line:\n\nquillory-agent pair \"\"\n"); }, 65,
         "no pairing code (QY1.…) found on standard input"},
        {"code beyond what is read", [this] { return std::string(64 * 1024, ' ') + pairingBlock(); }, 65,
         "no pairing code (QY1.…) found on standard input"},
        {"bare code", [this] { return PairingCode::find(pairingBlock())->encoded() + "\n"; }, 0, ""},
        {"whole block", [this] { return pairingBlock(); }, 0, ""},
    };
    for (const Case& c : cases) {
        const AgentRun run = agent({"pair", "-"}, c.input());
        EXPECT_EQ(run.code, c.code) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(AgentStore(agentFolder()).macs().size(), c.code == 0 ? 1u : 0u) << c.name;
    }
}

// A relay on this machine is reached over ws:// at once: no TLS handshake is tried (and waited
// out) first. Counted at a proxy, where every attempt is one TCP connection.
TEST_F(AgentCliTest, PairingWithARelayOnLoopbackTriesNoTLS) {
    testing::TcpProxy proxy(RelayAddress::parse(relay_.endpoint())->port);
    const AgentRun run = agent({"pair", pairingBlock("127.0.0.1:" + std::to_string(proxy.port()))});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(proxy.connections(), 1u);
    EXPECT_NE(run.out.find("(ws)"), std::string::npos) << run.out;
}

TEST_F(AgentCliTest, RefusesARelayThatIsNotTheOneInTheCode) {
    struct Case {
        LoopbackRelay::AgentHello hello;
        std::string says;
    };
    const std::vector<Case> cases = {
        {LoopbackRelay::AgentHello::otherKey, "is not the one in the pairing code"},
        {LoopbackRelay::AgentHello::forgedSignature, "signature does not verify"},
    };
    for (const Case& c : cases) {
        relay_.greetAgents(c.hello);
        const AgentRun run = agent({"pair", pairingBlock()});
        EXPECT_EQ(run.code, 76) << c.says;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_TRUE(AgentStore(agentFolder()).macs().empty());
        EXPECT_TRUE(settings_->current().agents.empty());
    }
}

TEST_F(AgentCliTest, ATokenIsGoodForOnePairing) {
    const std::string block = pairingBlock();
    ASSERT_EQ(agent({"pair", block}).code, 0);
    const AgentRun again = agent({"pair", block});
    EXPECT_EQ(again.code, 77);
    EXPECT_NE(again.err.find("expired or was used"), std::string::npos) << again.err;
}

// ---- requests -----------------------------------------------------------------------------------

TEST_F(AgentCliTest, CallPrintsEachReplyAsOneJSONLine) {
    pairAgent();
    const AgentRun run = agent({"call", "policy.get"});
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    const std::optional<JSONValue> reply = JSONValue::parse(run.out);
    ASSERT_TRUE(reply) << run.out;
    EXPECT_EQ(counterOf((*reply)["id"]->stringValue().value_or("")), "1");
    const JSONValue* body = (*reply)["r"];
    ASSERT_TRUE(body) << run.out;
    EXPECT_EQ((*body)["mode"]->stringValue(), "auto");
    EXPECT_TRUE((*body)["deny"]->arrayValue());
}

// A session runs each line as a command over one connection (request ids keep counting) and
// reports each one's exit code and time.
TEST_F(AgentCliTest, SessionRunsEachLineOverOneConnection) {
    pairAgent();
    const AgentRun run = agent({"session"}, "call policy.get\n\nrun -- false\ncall policy.get\nsession\n");
    ASSERT_EQ(run.code, 0) << run.err;
    std::istringstream out(run.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    const std::string first = (*JSONValue::parse(lines[0]))["id"]->stringValue().value_or("");
    const std::string third = (*JSONValue::parse(lines[1]))["id"]->stringValue().value_or("");
    EXPECT_EQ(counterOf(first), "1");
    EXPECT_EQ(counterOf(third), "3");
    EXPECT_EQ(first.substr(0, first.find('.')), third.substr(0, third.find('.')));
    std::istringstream err(run.err);
    std::vector<std::string> codes;
    for (std::string line; std::getline(err, line);) {
        std::istringstream words(line);
        std::string done, code;
        long long micros = -1;
        if (words >> done >> code >> micros && done == "done") {
            codes.push_back(code);
            EXPECT_GE(micros, 0);
        }
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"0", "1", "0", "64"})) << run.err;
}

TEST_F(AgentCliTest, RunStreamsOutputAndExitsWithTheCommandsCode) {
    pairAgent();
    struct Case {
        std::vector<std::string> words;  // after "run"
        std::string out;
        std::string err;
        int code;
    };
    const std::vector<Case> cases = {
        // Several words: each quoted, so sh gets its script as one argument.
        {{"--", "sh", "-c", "echo out; echo err >&2; exit 3"}, "out\n", "err\n", 3},
        // One word: a command line as given, pipes and all.
        {{"--", "printf 'a\\nb\\n' | wc -l | tr -d ' '"}, "2\n", "", 0},
        // Quotes, spaces and shell characters in words arrive as they were.
        {{"--", "printf", "[%s]", "a b", "it's", "$HOME", "*"}, "[a b][it's][$HOME][*]", "", 0},
        {{"--cwd", "/", "--", "pwd"}, "/\n", "", 0},
        {{"--env", "GREETING=hi there", "--", "sh", "-c", "echo \"$GREETING\""}, "hi there\n", "", 0},
        // The command's own output passes as it is, controls and all: it is what the user asked for.
        {{"--", "printf '\\033]0;t\\007\\033[31mred\\r\\n'; printf '\\302\\233\\342\\200\\256' >&2"},
         "\x1b]0;t\x07\x1b[31mred\r\n", "\u009b\u202e", 0},
        // The Mac stops the command at its limit and reports 124.
        {{"--timeout", "1", "--", "sleep 30"}, "", "\n[quillory] timed out after 1s\n", 124},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = {"run"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const AgentRun run = agent(words);
        EXPECT_EQ(run.code, c.code) << c.words.back() << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << c.words.back();
        EXPECT_EQ(run.err, c.err) << c.words.back();
    }
}

// Names, messages and a Mac's name from the other end reach the terminal with everything that
// could move the cursor, retitle or clear the window, or turn text around written out.
TEST_F(AgentCliTest, TextFromTheOtherEndCannotDriveTheTerminal) {
    struct Case {
        std::string bytes;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        {"safe\revil", "safe\\x0devil"},
        {"two\nlines", "two\\x0alines"},
        {"invoice\u202Etxt.exe", "invoice\\u202etxt.exe"},
        {"\u009b31m", "\\u009b31m"},
        {"back\\slash", "back\\\\slash"},
    };
    const auto raw = [&cases](const AgentRun& run) {
        for (const Case& c : cases) {
            if ((run.out + run.err).find(c.bytes) != std::string::npos) return c.bytes;
        }
        return std::string();
    };

    // A Mac whose name in the pairing code is hostile.
    const AgentRun paired = agent({"pair", pairingBlock(std::nullopt, "Desk" + cases[0].bytes + cases[4].bytes)});
    ASSERT_EQ(paired.code, 0) << paired.err;
    const AgentRun macs = agent({"macs"});
    for (const AgentRun& run : {paired, macs}) {
        EXPECT_NE(run.out.find("Desk" + cases[0].shown + cases[4].shown), std::string::npos) << run.out;
        EXPECT_EQ(raw(run), "");
    }

    // Files named so on the Mac, and an error that names one.
    const std::filesystem::path folder = root_.path() / "hostile";
    std::filesystem::create_directory(folder);
    for (const Case& c : cases) writeFile(folder / c.bytes, "x");
    const AgentRun listed = agent({"ls", folder.string()});
    EXPECT_EQ(listed.code, 0) << listed.err;
    for (const Case& c : cases) EXPECT_NE(listed.out.find("\t" + c.shown + "\n"), std::string::npos) << c.shown;
    EXPECT_EQ(raw(listed), "");
    const AgentRun missing = agent({"ls", (folder / ("gone" + cases[1].bytes)).string()});
    EXPECT_NE(missing.code, 0);
    EXPECT_NE(missing.err.find("gone" + cases[1].shown), std::string::npos) << missing.err;
    EXPECT_EQ(raw(missing), "");

    // --json stays exact JSON: the names read back as they are, into a pipe and on a terminal,
    // where nothing in it reaches the terminal raw.
    for (const bool terminal : {false, true}) {
        const AgentRun json = agent({"--json", "ls", folder.string()}, "", terminal);
        const std::optional<JSONValue> entries = JSONValue::parse(json.out);
        ASSERT_TRUE(entries && entries->arrayValue()) << json.out;
        std::vector<std::string> names;
        for (const JSONValue& entry : *entries->arrayValue()) names.push_back(entry["name"]->stringValue().value_or(""));
        for (const Case& c : cases) EXPECT_EQ(std::count(names.begin(), names.end(), c.bytes), 1) << c.shown;
        if (terminal) {
            EXPECT_EQ(raw(json), "");
        }
    }
}

TEST_F(AgentCliTest, PutAndGetCarryA3MBFileInPieces) {
    pairAgent();
    const std::string bytes = randomBytes(3 * 1024 * 1024 + 17);
    const std::filesystem::path local = root_.path() / "original.bin";
    const std::filesystem::path remote = root_.path() / "on the mac" / "copy.bin";
    const std::filesystem::path back = root_.path() / "back.bin";
    writeFile(local, bytes);

    const std::size_t framesBefore = relay_.agentFrames();
    const AgentRun put = agent({"put", local.string(), remote.string()});
    ASSERT_EQ(put.code, 0) << put.err;
    EXPECT_EQ(relay_.agentFrames() - framesBefore, 7u);  // 6 whole pieces of 512 KiB and the rest
    EXPECT_TRUE(testing::fileText(remote) == bytes);

    const std::size_t framesBeforeGet = relay_.agentFrames();
    const AgentRun get = agent({"--json", "get", remote.string(), back.string()});
    ASSERT_EQ(get.code, 0) << get.err;
    EXPECT_TRUE(testing::fileText(back) == bytes);
    EXPECT_EQ(relay_.agentFrames() - framesBeforeGet, 7u);  // 6 whole pieces of 512 KiB and the rest, none beyond
    EXPECT_EQ(get.out, "{\"bytes\":" + std::to_string(bytes.size()) + ",\"path\":\"" + back.string() + "\"}\n");
}

TEST_F(AgentCliTest, AnEmptyFileTravelsToo) {
    pairAgent();
    const std::filesystem::path local = root_.path() / "empty";
    const std::filesystem::path remote = root_.path() / "empty-copy";
    writeFile(local, "");
    ASSERT_EQ(agent({"put", local.string(), remote.string()}).code, 0);
    EXPECT_TRUE(std::filesystem::exists(remote));
    EXPECT_EQ(std::filesystem::file_size(remote), 0u);
    const AgentRun get = agent({"get", remote.string(), "-"});
    EXPECT_EQ(get.code, 0) << get.err;
    EXPECT_EQ(get.out, "");
}

// ---- failures -----------------------------------------------------------------------------------

TEST_F(AgentCliTest, FailuresExitNonZeroWithAClearMessage) {
    struct Case {
        std::string name;
        std::function<void()> setUp;
        std::vector<std::string> words;
        int code;
        std::string says;
    };
    const std::string missing = (root_.path() / "missing.txt").string();
    const std::vector<Case> cases = {
        {"unknown command", [] {}, {"fly"}, 64, "unknown command \"fly\""},
        {"unknown option", [] {}, {"ls", "--deep", "/"}, 64, "unknown option --deep"},
        {"run without command", [] {}, {"run", "--"}, 64, "give the command after --"},
        {"no code", [] {}, {"pair", "hello there"}, 65, "no pairing code"},
        {"not paired", [] {}, {"info"}, 78, "not paired with any computer"},
        {"bad params", [this] { pairAgent(); }, {"call", "fs.ls", "{"}, 65, "not JSON"},
        {"unknown Mac", [] {}, {"--mac", "Laptop", "info"}, 78, "no paired computer is named or has the id \"Laptop\""},
        {"missing remote file", [] {}, {"get", missing, "-"}, 66, "no such file: " + missing},
        {"Mac refuses its parameters", [] {}, {"ls", ""}, 65, "(BAD_PARAMS): fs.ls needs path"},
        {"deny mode", [this] { policy_.setMode(ApprovalMode::Deny); }, {"run", "--", "echo hi"}, 77, "refused by the computer"},
        {"deny rule", [this] { policy_.setMode(ApprovalMode::Auto); }, {"run", "--", "sudo true"}, 77, "refused by the computer"},
        {"Mac offline",
         [this] {
             client_->stop();
             ASSERT_TRUE(relay_.waitUntilOffline(identity_.macId()));
         },
         {"info"},
         69,
         "is offline"},
    };
    for (const Case& c : cases) {
        c.setUp();
        const AgentRun run = agent(c.words);
        EXPECT_EQ(run.code, c.code) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.name;
    }
}

TEST_F(AgentCliTest, ARevokedPairingFailsLaterRequestsClearly) {
    const std::string agentId = pairAgent();
    ASSERT_EQ(agent({"call", "policy.get"}).code, 0);
    client_->revoke(agentId);
    ASSERT_TRUE(relay_.waitUntilUnpaired(identity_.macId(), agentId));

    const AgentRun run = agent({"call", "policy.get"});
    EXPECT_EQ(run.code, 77);
    EXPECT_NE(run.err.find("does not accept this agent (the pairing was revoked"), std::string::npos) << run.err;
}

TEST_F(AgentCliTest, SeveralMacsNeedAChoice) {
    pairAgent();
    AgentStore store(agentFolder());
    PairedMac other = store.macs().front();
    other.id = "other-mac";
    other.name = "Laptop";
    ASSERT_TRUE(store.keep(other));

    const AgentRun unchosen = agent({"info"});
    EXPECT_EQ(unchosen.code, 78);
    EXPECT_NE(unchosen.err.find("several computers are paired"), std::string::npos) << unchosen.err;
    EXPECT_NE(unchosen.err.find("\n  Desk (" + identity_.macId() + ")\n"), std::string::npos) << "one per line: " << unchosen.err;
    for (const std::string& selector : {std::string("Desk"), identity_.macId()}) {
        const AgentRun chosen = agent({"--mac", selector, "call", "policy.get"});
        EXPECT_EQ(chosen.code, 0) << selector << ": " << chosen.err;
    }
    const AgentRun unpaired = agent({"unpair", "--mac", "Laptop"});
    EXPECT_EQ(unpaired.code, 0) << unpaired.err;
    EXPECT_EQ(store.macs().size(), 1u);
    EXPECT_EQ(agent({"call", "policy.get"}).code, 0);
}

TEST_F(AgentCliTest, EveryCommandHasHelp) {
    for (const std::string command : {"pair", "call", "run", "ls", "get", "put", "shot", "clip", "open", "info", "macs",
                                      "unpair", "mcp", "session", "help"}) {
        const AgentRun run = agent({command, "--help"});
        EXPECT_EQ(run.code, 0) << command;
        EXPECT_EQ(run.out.rfind("usage: quillory-agent", 0), 0u) << command << ": " << run.out;
        EXPECT_NE(run.out.find(command), std::string::npos) << command;
    }
    const AgentRun general = agent({"--help"});
    EXPECT_EQ(general.code, 0);
    EXPECT_NE(general.out.find("Exit codes"), std::string::npos);
}

}  // namespace
}  // namespace quillory
