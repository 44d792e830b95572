// The relay's private files: its key and its state, on a real disk.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/file_text.h"
#include "tests/support/permission_bits.h"
#include "tests/support/temp_directory.h"
#include "core/private_file.h"
#include "tools/relay/relay_key_file.h"
#include "tools/relay/relay_state_store.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

class RelayFilesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(root_.path().empty()); }
    testing::TemporaryDirectory root_;
};

TEST_F(RelayFilesTest, TheKeyIsMadeOnceInAPrivateFileAndReadBack) {
    const fs::path path = root_.path() / "data" / "quillory-relay" / "relay.key";
    std::string error;
    const std::optional<Ed25519PrivateKey> made = RelayKeyFile::loadOrCreate(path, error);
    ASSERT_TRUE(made) << error;
    EXPECT_EQ(testing::permissionBits(path), 0600u);
    EXPECT_EQ(testing::permissionBits(path.parent_path()), 0700u);
    EXPECT_EQ(RelayKeyFile::publicKeyText(*made).size(), 43u);

    const std::optional<Ed25519PrivateKey> again = RelayKeyFile::loadOrCreate(path, error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->publicKey(), made->publicKey());
    EXPECT_EQ(fs::directory_iterator(path.parent_path())->path(), path);  // no temporary left behind
}

TEST_F(RelayFilesTest, AKeyFileThatCannotBeUsedIsRefusedAndKept) {
    struct Case {
        std::string name;
        std::string contents;
        mode_t mode;
        std::string error;
    };
    const Case cases[] = {
        {"not Base64URL", "!!!\n", 0600, "does not hold a relay key"},
        {"too short", "AAAA\n", 0600, "does not hold a relay key"},
        {"open to others", std::string(43, 'A') + "\n", 0644, "is open to others"},
        {"open to the group", std::string(43, 'A') + "\n", 0640, "is open to others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = root_.path() / (c.name + ".key");
        ASSERT_EQ(PrivateFile::write(path, c.contents), "");
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        std::string error;
        EXPECT_FALSE(RelayKeyFile::loadOrCreate(path, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(testing::fileText(path), c.contents);
    }
}

TEST_F(RelayFilesTest, AFolderThatExistsKeepsItsPermissions) {
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    ASSERT_EQ(PrivateFile::write(root_.path() / "state.json", "{}"), "");
    EXPECT_EQ(testing::permissionBits(root_.path()), 0755u);
    EXPECT_EQ(testing::permissionBits(root_.path() / "state.json"), 0600u);
}

TEST_F(RelayFilesTest, TheStateRoundTripsThroughItsFile) {
    const fs::path path = root_.path() / "state" / "state.json";
    std::string error;
    std::optional<RelayStateStore> state = RelayStateStore::load(path, error);
    ASSERT_TRUE(state) << error;
    EXPECT_FALSE(fs::exists(path));  // nothing written until there is something to keep

    const PeerAddress mac{PeerSide::mac, "mac-1"};
    const PeerAddress agent{PeerSide::agent, "mac-1"};  // the same id on the other side is another peer
    EXPECT_EQ(state->bind(mac, "mac-key", error), RelayStateStore::Binding::bound);
    EXPECT_EQ(state->bind(agent, "agent-key", error), RelayStateStore::Binding::bound);
    const RelayStateStore::Pairing pairing{"mac-1", "mac-1", "agent-key", "agent-x", "Agent “one”"};
    EXPECT_EQ(state->addPairing(pairing), "");
    EXPECT_EQ(state->addPairing({"mac-2", "agent-2", "k", "x", ""}), "");
    std::string removeError;
    EXPECT_TRUE(state->removePairing("mac-2", "agent-2", removeError));
    EXPECT_FALSE(state->removePairing("mac-2", "agent-2", removeError));
    EXPECT_EQ(testing::permissionBits(path), 0600u);

    std::optional<RelayStateStore> reloaded = RelayStateStore::load(path, error);
    ASSERT_TRUE(reloaded) << error;
    EXPECT_EQ(reloaded->bind(mac, "mac-key", error), RelayStateStore::Binding::matches);
    EXPECT_EQ(reloaded->bind(mac, "agent-key", error), RelayStateStore::Binding::taken);
    EXPECT_EQ(reloaded->bind(agent, "agent-key", error), RelayStateStore::Binding::matches);
    EXPECT_TRUE(reloaded->isPaired("mac-1", "mac-1"));
    EXPECT_FALSE(reloaded->isPaired("mac-2", "agent-2"));
    EXPECT_EQ(reloaded->agentsOf("mac-1"), std::vector<std::string>{"mac-1"});
    EXPECT_EQ(reloaded->macsOf("mac-1"), std::vector<std::string>{"mac-1"});
}

TEST_F(RelayFilesTest, AStateFileThatCannotBeUnderstoodIsRefusedAndKept) {
    const std::string texts[] = {
        "",
        "not json",
        R"({"version":2,"macs":{},"agents":{},"pairings":[]})",
        R"({"version":1,"agents":{},"pairings":[]})",
        R"({"version":1,"macs":{"m":5},"agents":{},"pairings":[]})",
        R"({"version":1,"macs":{},"agents":{},"pairings":[{"macId":"m"}]})",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const fs::path path = root_.path() / "state.json";
        ASSERT_EQ(PrivateFile::write(path, text), "");
        std::string error;
        EXPECT_FALSE(RelayStateStore::load(path, error));
        EXPECT_NE(error.find("cannot be understood"), std::string::npos) << error;
        EXPECT_EQ(testing::fileText(path), text);
    }
}

TEST_F(RelayFilesTest, AFileThatCannotBeWrittenIsReportedAndTheChangeStillHolds) {
    const fs::path folder = root_.path() / "locked";
    std::string error;
    std::optional<RelayStateStore> state = RelayStateStore::load(folder / "state.json", error);
    ASSERT_TRUE(state);
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    EXPECT_EQ(state->bind({PeerSide::agent, "a"}, "k", error), RelayStateStore::Binding::bound);
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
    EXPECT_EQ(state->bind({PeerSide::agent, "a"}, "other", error), RelayStateStore::Binding::taken);
}

}  // namespace
}  // namespace quillory
