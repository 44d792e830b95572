#include "app/storage/settings_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <barrier>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "app/storage/log.h"
#include "core/json_value.h"
#include "tests/support/file_text.h"
#include "tests/support/permission_bits.h"
#include "tests/support/temp_directory.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

// Points the diagnostic log and the configuration folder into a scratch folder before any
// test can create the shared log.
class ScratchEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("XDG_STATE_HOME", (dir_.path() / "state").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    }

private:
    testing::TemporaryDirectory dir_{"settings_store_test"};
};
[[maybe_unused]] ::testing::Environment* const scratchEnvironment =
    ::testing::AddGlobalTestEnvironment(new ScratchEnvironment);

using testing::fileText;
using testing::permissionBits;

void writeFile(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string logContents() {
    Log::shared().close();
    return fileText(Log::shared().location());
}

std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

AuthorizedAgent agent(std::string id) {
    AuthorizedAgent a;
    a.id = id;
    a.name = "agent " + id;
    a.edPub = "ed-" + id;
    a.xPub = "x-" + id;
    a.fromIP = "203.0.113.7";
    a.pairedAt = 1765795200.25;
    return a;
}

Settings settingsWith(const std::function<void(Settings&)>& change) {
    Settings settings;
    change(settings);
    return settings;
}

class SettingsStoreTest : public ::testing::Test {
protected:
    fs::path folder() const { return dir_.path() / "config" / "quillory"; }
    fs::path file() const { return folder() / "settings.json"; }
    void writeSettingsFile(std::string_view text) {
        fs::create_directories(folder());
        writeFile(file(), text);
    }

    testing::TemporaryDirectory dir_{"settings_store_test"};
};

// ---- Loading ----------------------------------------------------------------------------

TEST_F(SettingsStoreTest, EmptyObjectLoadsAsDefaults) {
    writeSettingsFile("{}");
    const Settings loaded = SettingsStore(file()).current();
    EXPECT_EQ(loaded, Settings{});
    EXPECT_TRUE(loaded.launchAtLogin);
    EXPECT_FALSE(loaded.seenWelcome);
    EXPECT_EQ(loaded.language, "auto");
    EXPECT_EQ(loaded.pinnedRelayKey, "");
    EXPECT_EQ(loaded.relayURL, Settings::defaultRelayURL);
    EXPECT_EQ(loaded.macName, Settings::suggestedMacName());
    EXPECT_TRUE(loaded.agents.empty());
    EXPECT_EQ(loaded.policy, PolicyState{});
}

TEST_F(SettingsStoreTest, UndecodableContentLoadsAsDefaultsWithoutWritingAnything) {
    const std::string goodAgent =
        R"({"id":"a","name":"n","edPub":"e","xPub":"x","fromIP":"","pairedAt":1})";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"launchAtLogin is a string", R"({"macName":"kept?","launchAtLogin":"yes"})"},
        {"first agent lacks fromIP",
         R"({"macName":"kept?","agents":[{"id":"a","name":"n","edPub":"e","xPub":"x","pairedAt":1},)" +
             goodAgent + "]}"},
        {"later agent lacks pairedAt",
         R"({"agents":[)" + goodAgent +
             R"(,{"id":"b","name":"n","edPub":"e","xPub":"x","fromIP":""}]})"},
        {"pairedAt is a string",
         R"({"agents":[{"id":"a","name":"n","edPub":"e","xPub":"x","fromIP":"","pairedAt":"1"}]})"},
        {"lastCommandAt is a string",
         R"({"agents":[{"id":"a","name":"n","edPub":"e","xPub":"x","fromIP":"",)"
         R"("pairedAt":1,"lastCommandAt":"now"}]})"},
        {"agent is not an object", R"({"agents":["a"]})"},
        {"agents is an object", R"({"agents":{}})"},
        {"agent fromIP is null",
         R"({"agents":[{"id":"a","name":"n","edPub":"e","xPub":"x","fromIP":null,"pairedAt":1}]})"},
        {"seenWelcome is a number", R"({"seenWelcome":1})"},
        {"policy mode unknown", R"({"policy":{"mode":"sometimes"}})"},
        {"policy is a string", R"({"policy":"ask"})"},
        {"top level is an array", "[]"},
        {"not JSON", "{\"macName\": "},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettingsFile(c.text);
        const Settings loaded = SettingsStore(file()).current();
        EXPECT_EQ(loaded, Settings{});
        EXPECT_TRUE(loaded.agents.empty());
        EXPECT_EQ(fileText(file()), c.text);
        EXPECT_EQ(filesIn(folder()), std::vector<std::string>{"settings.json"});
    }
}

TEST_F(SettingsStoreTest, MissingKeysTakeDefaultsAndUnknownKeysAreIgnored) {
    writeSettingsFile(R"({"macName":"Studio","seenWelcome":true,"futureKey":[1,2],
        "policy":{"mode":"auto","allow":["git "]},
        "agents":[{"id":"a","name":"n","edPub":"e","xPub":"x","fromIP":"","pairedAt":5,"color":"red"}]})");
    const Settings expected = settingsWith([](Settings& s) {
        s.macName = "Studio";
        s.seenWelcome = true;
        s.policy.mode = ApprovalMode::Auto;
        s.policy.allow = {"git "};
        s.agents = {AuthorizedAgent{"a", "n", "e", "x", "", 5, std::nullopt, std::nullopt}};
    });
    EXPECT_EQ(SettingsStore(file()).current(), expected);
}

// A hand-edited file may say null for "not set": wherever there is a default, null takes it,
// and the paired agents stay paired.
TEST_F(SettingsStoreTest, NullKeysTakeDefaultsAndKeepTheAgents) {
    writeSettingsFile(R"({"macName":"Studio","language":null,"relayURL":null,"launchAtLogin":null,
        "seenWelcome":null,"pinnedRelayKey":null,
        "policy":{"mode":"auto","allow":null,"deny":null},
        "agents":[{"id":"a","name":"n","edPub":"e","xPub":"x","fromIP":"","pairedAt":5,
                   "lastCommand":null,"lastCommandAt":null}]})");
    const Settings expected = settingsWith([](Settings& s) {
        s.macName = "Studio";
        s.policy.mode = ApprovalMode::Auto;
        s.agents = {AuthorizedAgent{"a", "n", "e", "x", "", 5, std::nullopt, std::nullopt}};
    });
    EXPECT_EQ(SettingsStore(file()).current(), expected);

    writeSettingsFile(R"({"agents":null,"policy":null})");
    EXPECT_EQ(SettingsStore(file()).current(), Settings{});
}

// ---- File form --------------------------------------------------------------------------

TEST(SettingsJSON, WritesAllKeysSortedAndIndentedAndLeavesAbsentOptionalsOut) {
    const Settings settings = settingsWith([](Settings& s) {
        s.relayURL = "wss://relay.example/";
        s.macName = "Desk";
        s.agents = {agent("a")};
    });
    EXPECT_EQ(settings.jsonText(), R"({
  "agents": [
    {
      "edPub": "ed-a",
      "fromIP": "203.0.113.7",
      "id": "a",
      "name": "agent a",
      "pairedAt": 1765795200.25,
      "xPub": "x-a"
    }
  ],
  "language": "auto",
  "launchAtLogin": true,
  "macName": "Desk",
  "pinnedRelayKey": "",
  "policy": {
    "allow": [],
    "askForReads": false,
    "deny": [],
    "mode": "ask",
    "paused": false
  },
  "relayURL": "wss://relay.example/",
  "seenWelcome": false
}
)");
}

TEST(SettingsJSON, OptionalAgentKeysAreWrittenOnlyWhenPresent) {
    const auto agentKeys = [](const AuthorizedAgent& a) {
        const Settings settings = settingsWith([&](Settings& s) { s.agents = {a}; });
        const std::optional<JSONValue> parsed = JSONValue::parse(settings.jsonText().value());
        std::vector<std::string> keys;
        for (const auto& [key, value] : *(*(*parsed)["agents"]->arrayValue())[0].objectValue())
            keys.push_back(key);
        return keys;
    };
    AuthorizedAgent withCommand = agent("b");
    withCommand.lastCommand = "run: ls";
    withCommand.lastCommandAt = 1765795300.5;
    AuthorizedAgent onlyText = agent("c");
    onlyText.lastCommand = "";
    using Keys = std::vector<std::string>;
    EXPECT_EQ(agentKeys(agent("a")), (Keys{"edPub", "fromIP", "id", "name", "pairedAt", "xPub"}));
    EXPECT_EQ(agentKeys(withCommand), (Keys{"edPub", "fromIP", "id", "lastCommand", "lastCommandAt",
                                            "name", "pairedAt", "xPub"}));
    EXPECT_EQ(agentKeys(onlyText),
              (Keys{"edPub", "fromIP", "id", "lastCommand", "name", "pairedAt", "xPub"}));
}

TEST_F(SettingsStoreTest, FullSettingsWithUnicodeSurviveSaveAndLoad) {
    AuthorizedAgent first = agent("7f3c-émoji-💻");
    first.name = "李雷的助手 \"quoted\" \\ back/slash";
    first.fromIP = "";
    first.lastCommand = "run: echo 'héllo'\n\tnext ⏎ line\u2028sep \x01 ctl";
    first.lastCommandAt = 0.1;
    AuthorizedAgent second = agent("2");
    second.name = "エージェント 에이전트";
    second.pairedAt = -1.5e-7;
    const Settings full = settingsWith([&](Settings& s) {
        s.relayURL = "  wss://relay.example.com:9443/base/  ";
        s.macName = "Zoë's Mac — 書斎";
        s.agents = {first, second};
        s.policy = PolicyState{
            ApprovalMode::Deny, {"git ", "ls ~/Документы"}, {"curl", "rm -rf ~"}, true, true};
        s.launchAtLogin = false;
        s.seenWelcome = true;
        s.pinnedRelayKey = "Yk3Q_relay-key";
        s.language = "ja";
    });
    {
        SettingsStore store(file());
        store.update([&](Settings& s) { s = full; });
    }
    EXPECT_EQ(SettingsStore(file()).current(), full);
}

// ---- Derived values ---------------------------------------------------------------------

TEST(SettingsDerived, RelayEndpointForCode) {
    const struct {
        const char* relayURL;
        const char* endpoint;
    } cases[] = {
        {"wss://relay.example.com/some/path/", "relay.example.com:8443"},
        {"ws://relay.example.com:9000", "relay.example.com:9000"},
        {"ws://10.0.0.2:8080/", "10.0.0.2:8080"},
        {"", "127.0.0.1:8443"},
        {" \t\n ", "127.0.0.1:8443"},
        {"  wss://relay.example.com:443//  \n", "relay.example.com:443"},
        {"relay.example.com", "relay.example.com:8443"},
        {"relay.example.com/v1///", "relay.example.com:8443"},
        {"wss://ws://inner:1", "inner:1"},  // both prefixes go, in that order
    };
    for (const auto& c : cases) {
        Settings settings;
        settings.relayURL = c.relayURL;
        EXPECT_EQ(settings.relayEndpointForCode(), c.endpoint) << '"' << c.relayURL << '"';
    }
}

TEST(SettingsDerived, MacEndpoint) {
    const struct {
        const char* relayURL;
        std::optional<std::string> endpoint;
    } cases[] = {
        {"", "ws://127.0.0.1:8443/v1/mac"},
        {"  \n", "ws://127.0.0.1:8443/v1/mac"},
        {"wss://relay.example.com", "wss://relay.example.com/v1/mac"},
        {" wss://relay.example.com:9443/base/// ", "wss://relay.example.com:9443/base/v1/mac"},
        {"ws://[::1]:8443/", "ws://[::1]:8443/v1/mac"},
        {"https://relay.example.com", std::nullopt},
        {"relay.example.com:8443", std::nullopt},
        {"WSS://relay.example.com", std::nullopt},
        {"ws://", std::nullopt},
        {"ws:///path", std::nullopt},
        {"ws://relay example.com", std::nullopt},
        {"ws://relay.example.com:port", std::nullopt},
    };
    for (const auto& c : cases) {
        Settings settings;
        settings.relayURL = c.relayURL;
        const std::optional<QUrl> url = settings.macEndpoint();
        const std::optional<std::string> text =
            url ? std::optional<std::string>(url->toString().toStdString()) : std::nullopt;
        EXPECT_EQ(text, c.endpoint) << '"' << c.relayURL << '"';
    }
}

TEST(SettingsDerived, SuggestedMacNameIsTrimmedAndNeverEmpty) {
    const std::string name = Settings::suggestedMacName();
    ASSERT_FALSE(name.empty());
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(name.front())));
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(name.back())));
}

// ---- Agent names ------------------------------------------------------------------------

TEST(AgentNames, APairingAgentGetsANameNoOtherPairedAgentHas) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> paired;  // id, name
        std::string id;
        std::string wanted;
        std::string stored;
    };
    const Case cases[] = {
        {"no clash", {{"a", "Builder"}}, "b", "Tester", "Tester"},
        {"nothing paired yet", {}, "a", "Builder", "Builder"},
        {"one clash", {{"a", "vm"}}, "b", "vm", "vm (2)"},
        {"(2) taken", {{"a", "vm"}, {"b", "vm (2)"}}, "c", "vm", "vm (3)"},
        {"the first free count", {{"a", "vm"}, {"c", "vm (3)"}}, "d", "vm", "vm (2)"},
        {"a name ending in (2), free", {{"a", "vm"}}, "b", "vm (2)", "vm (2)"},
        {"a name ending in (2), taken", {{"a", "vm"}, {"b", "vm (2)"}}, "c", "vm (2)", "vm (3)"},
        {"what is not a count is part of the name",
         {{"a", "vm (v2)"}},
         "b",
         "vm (v2)",
         "vm (v2) (2)"},
        {"nothing but a count", {{"a", "(2)"}}, "b", "(2)", "(2) (2)"},
        {"pairing again keeps its name", {{"a", "vm"}, {"b", "vm (2)"}}, "b", "vm", "vm (2)"},
        {"and keeps it once the clash is gone", {{"b", "vm (3)"}}, "b", "vm", "vm (3)"},
        {"pairing again as the first", {{"a", "vm"}, {"b", "vm (2)"}}, "a", "vm", "vm"},
        {"pairing again under a new name", {{"a", "vm"}, {"b", "vm (2)"}}, "b", "laptop", "laptop"},
        {"pairing again under a taken name",
         {{"a", "laptop"}, {"b", "vm"}},
         "b",
         "laptop",
         "laptop (2)"},
        {"byte for byte", {{"a", "vm"}}, "b", "VM", "VM"},
        {"no name", {{"a", ""}}, "b", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<AuthorizedAgent> agents;
        for (const auto& [id, name] : c.paired)
            agents.push_back(AuthorizedAgent{id, name, "e", "x", "", 1, {}, {}});
        EXPECT_EQ(uniqueAgentName(agents, c.id, c.wanted), c.stored);
    }
}

// ---- Saving -----------------------------------------------------------------------------

TEST_F(SettingsStoreTest, UpdateCreatesPrivateFolderAndFileAndLeavesNoTemporary) {
    SettingsStore store(file());
    EXPECT_FALSE(fs::exists(dir_.path() / "config")) << "nothing is written while loading";
    store.update([](Settings& s) { s.seenWelcome = true; });
    store.update([](Settings& s) { s.macName = "second"; });
    EXPECT_EQ(filesIn(folder()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(permissionBits(file()), 0600u);
    EXPECT_EQ(permissionBits(folder()), 0700u);
    EXPECT_EQ(permissionBits(dir_.path() / "config"), 0700u);
    EXPECT_EQ(Settings::fromJSONText(fileText(file())), store.current());
    EXPECT_EQ(store.current().macName, "second");
    EXPECT_TRUE(store.current().seenWelcome);
}

// An empty name would reach pairing codes, which cannot carry one.
TEST_F(SettingsStoreTest, BlankMacNameFallsBackToTheHostName) {
    for (const std::string_view text : {R"({"macName":""})", R"({"macName":"  \t "})"}) {
        writeSettingsFile(text);
        EXPECT_EQ(SettingsStore(file()).current().macName, Settings::suggestedMacName()) << text;
    }
}

// Dotfile managers keep settings.json as a link into their own tree.
TEST_F(SettingsStoreTest, SymlinkedFileIsWrittenThroughToItsTarget) {
    const fs::path managed = dir_.path() / "dotfiles" / "quillory-settings.json";
    fs::create_directories(managed.parent_path());
    writeFile(managed, R"({"macName":"Linked"})");
    fs::create_directories(folder());
    fs::create_symlink(managed, file());

    SettingsStore store(file());
    EXPECT_EQ(store.current().macName, "Linked");
    store.update([](Settings& s) { s.macName = "Written through"; });

    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(fs::read_symlink(file()), managed);
    EXPECT_EQ(SettingsStore(managed).current().macName, "Written through");
    EXPECT_EQ(filesIn(folder()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(filesIn(managed.parent_path()), std::vector<std::string>{"quillory-settings.json"});
}

TEST_F(SettingsStoreTest, ExistingFolderKeepsItsPermissionsAndLooseFileIsTightened) {
    fs::create_directories(folder());
    ::chmod(folder().c_str(), 0755);
    writeFile(file(), "{}");
    ::chmod(file().c_str(), 0644);
    SettingsStore store(file());
    store.update([](Settings& s) { s.language = "ko"; });
    EXPECT_EQ(permissionBits(folder()), 0755u);
    EXPECT_EQ(permissionBits(file()), 0600u);
}

TEST_F(SettingsStoreTest, FailedSaveIsLoggedAndKeepsTheChangeInMemory) {
    writeFile(dir_.path() / "config", "a file where the folder should be");
    SettingsStore store(file());
    std::optional<Settings> observed;
    store.setOnChange([&](const Settings& s) { observed = s; });
    store.update([](Settings& s) { s.macName = "unsaved"; });
    EXPECT_EQ(store.current().macName, "unsaved");
    ASSERT_TRUE(observed);
    EXPECT_EQ(observed->macName, "unsaved");
    EXPECT_NE(logContents().find("settings save failed: cannot write settings.json.tmp: "),
              std::string::npos);
}

TEST_F(SettingsStoreTest, SettingsThatCannotBeEncodedAreNotWritten) {
    SettingsStore store(file());
    store.update([](Settings& s) { s.macName = "good"; });
    const std::string before = fileText(file());
    store.update([](Settings& s) {
        s.agents = {agent("a")};
        s.agents[0].lastCommandAt = std::numeric_limits<double>::quiet_NaN();
    });
    EXPECT_EQ(fileText(file()), before);
    EXPECT_EQ(filesIn(folder()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(SettingsStore(file()).current().macName, "good");
}

// ---- Unreadable files are kept ----------------------------------------------------------

class UnreadableSettingsTest : public SettingsStoreTest {
protected:
    // 2026-12-15 10:30:00 UTC
    static std::chrono::system_clock::time_point fixedNow() {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1797330600));
    }
    static constexpr const char* keptName = "settings.json.unreadable-20261215T103000Z";
};

TEST_F(UnreadableSettingsTest, UndecodableFileIsKeptAsideBeforeTheFirstSave) {
    const std::string cases[] = {"{\"agents\": [ {\"id\": \"truncated",
                                 R"({"launchAtLogin":"yes"})", std::string("\xff\xfe binary", 9)};
    for (const std::string& original : cases) {
        SCOPED_TRACE(original);
        fs::remove_all(folder());
        writeSettingsFile(original);
        SettingsStore store(file(), fixedNow);
        store.update([](Settings& s) { s.macName = "after"; });
        store.update([](Settings& s) { s.language = "zh-Hans"; });
        EXPECT_EQ(filesIn(folder()), (std::vector<std::string>{"settings.json", keptName}));
        EXPECT_EQ(fileText(folder() / keptName), original);
        EXPECT_EQ(SettingsStore(file()).current(), store.current());
        EXPECT_NE(logContents().find(std::string("kept it as ") + keptName), std::string::npos);
    }
}

TEST_F(UnreadableSettingsTest, EarlierKeptCopiesAreNeverOverwritten) {
    writeSettingsFile("first broken");
    SettingsStore(file(), fixedNow).update([](Settings&) {});
    writeFile(file(), "second broken");
    SettingsStore(file(), fixedNow).update([](Settings&) {});
    writeFile(file(), "third broken");
    SettingsStore(file(), fixedNow).update([](Settings&) {});
    const std::string kept = keptName;
    EXPECT_EQ(filesIn(folder()),
              (std::vector<std::string>{"settings.json", kept, kept + "-2", kept + "-3"}));
    EXPECT_EQ(fileText(folder() / kept), "first broken");
    EXPECT_EQ(fileText(folder() / (kept + "-2")), "second broken");
    EXPECT_EQ(fileText(folder() / (kept + "-3")), "third broken");
}

TEST_F(UnreadableSettingsTest, ReadableOrMissingFilesAreSimplyReplaced) {
    SettingsStore(file(), fixedNow).update([](Settings& s) { s.macName = "one"; });
    SettingsStore(file(), fixedNow).update([](Settings& s) { s.macName = "two"; });
    EXPECT_EQ(filesIn(folder()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(SettingsStore(file()).current().macName, "two");
}

// ---- Concurrency ------------------------------------------------------------------------

// The id the current thread appended last; its own observer call must see exactly that at the end.
thread_local std::string ownId;

TEST_F(SettingsStoreTest, ConcurrentUpdatesAllLandAndEachObserverCallSeesItsOwnUpdate) {
    constexpr int kThreads = 6;
    constexpr int kUpdatesPerThread = 8;
    SettingsStore store(file());
    std::atomic<int> observerCalls{0};
    std::atomic<int> mismatches{0};
    store.setOnChange([&](const Settings& s) {
        ++observerCalls;
        if (s.agents.empty() || s.agents.back().id != ownId)
            ++mismatches;
    });
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kUpdatesPerThread; ++i) {
                ownId = std::to_string(t) + "-" + std::to_string(i);
                store.update([&](Settings& s) { s.agents.push_back(agent(ownId)); });
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(observerCalls.load(), kThreads * kUpdatesPerThread);
    EXPECT_EQ(mismatches.load(), 0);
    const Settings final = store.current();
    ASSERT_EQ(final.agents.size(), static_cast<std::size_t>(kThreads * kUpdatesPerThread));
    // Each thread's own updates stay in its order.
    std::vector<int> next(kThreads, 0);
    for (const AuthorizedAgent& a : final.agents) {
        const int t = std::stoi(a.id.substr(0, a.id.find('-')));
        EXPECT_EQ(a.id, std::to_string(t) + "-" + std::to_string(next[t]++));
    }
    EXPECT_EQ(SettingsStore(file()).current(), final);
}

TEST_F(SettingsStoreTest, ObserverMayReadAndUpdateAgain) {
    SettingsStore store(file());
    std::vector<std::string> seen;
    store.setOnChange([&](const Settings& s) {
        seen.push_back(s.language + "/" + store.current().language);
        if (s.language == "en")
            store.update([](Settings& again) { again.language = "ko"; });
    });
    store.update([](Settings& s) { s.language = "en"; });
    EXPECT_EQ(seen, (std::vector<std::string>{"en/en", "ko/ko"}));
    EXPECT_EQ(SettingsStore(file()).current().language, "ko");
}

// ---- Crash safety -----------------------------------------------------------------------

// States of different sizes, so that a torn or partial write could not pass for a whole one.
Settings crashState(int n) {
    return settingsWith([n](Settings& s) {
        s.pinnedRelayKey = std::to_string(n);
        s.macName =
            "state " + std::to_string(n) + std::string(static_cast<std::size_t>(n % 17) * 40, '#');
        for (int i = 0; i < n % 9; ++i)
            s.agents.push_back(agent(std::to_string(n) + "/" + std::to_string(i)));
        s.seenWelcome = n % 2 == 1;
    });
}

[[noreturn]] void saveForever(const fs::path& file, int firstState, int readyPipe) {
    SettingsStore store(file);
    for (int n = firstState;; ++n) {
        store.update([n](Settings& s) { s = crashState(n); });
        if (n == firstState) {
            const char ready = 'r';
            if (::write(readyPipe, &ready, 1) != 1)
                ::_exit(2);
        }
    }
}

TEST_F(SettingsStoreTest, KilledWriterAlwaysLeavesOneCompleteState) {
    constexpr int kRounds = 30;
    constexpr int kStatesPerRound = 1000000;
    {
        SettingsStore store(file());
        store.update([](Settings& s) { s = crashState(0); });
    }
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> killDelayMicros(0, 3000);
    for (int round = 1; round <= kRounds; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            saveForever(file(), round * kStatesPerRound, ready[1]);
        }
        ::close(ready[1]);
        char byte = 0;
        const bool started = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        ::usleep(static_cast<useconds_t>(killDelayMicros(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(started) << "round " << round << ": writer did not start";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;

        const std::optional<Settings> onDisk = Settings::fromJSONText(fileText(file()));
        ASSERT_TRUE(onDisk) << "round " << round << ": file does not decode";
        const int n = std::stoi(onDisk->pinnedRelayKey);
        EXPECT_GE(n, round * kStatesPerRound)
            << "round " << round << ": the first save of the round is lost";
        EXPECT_EQ(*onDisk, crashState(n)) << "round " << round;
    }
    // A temporary left by a killed writer does not get in the way of the next save.
    SettingsStore store(file());
    store.update([](Settings& s) { s.macName = "after the crashes"; });
    EXPECT_EQ(filesIn(folder()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(SettingsStore(file()).current().macName, "after the crashes");
}

TEST(SettingsStoreShared, LivesInTheConfigurationFolder) {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(configHome, nullptr);
    EXPECT_EQ(SettingsStore::defaultFile(), fs::path(configHome) / "quillory" / "settings.json");
    EXPECT_EQ(&SettingsStore::shared(), &SettingsStore::shared());
    EXPECT_EQ(SettingsStore::shared().file(), SettingsStore::defaultFile());
}

}  // namespace
}  // namespace quillory
