#include "core/secret_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>

#include "tests/support/temp_directory.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

mode_t permissions(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}


// Stands in for the system keychain, which is not reachable here.
class MemoryStore : public SecretStore {
public:
    std::map<std::string, Bytes> values;
    bool failWrites = false;

    std::optional<Bytes> data(const std::string& key) override {
        auto found = values.find(key);
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
    bool set(const Bytes& value, const std::string& key) override {
        if (failWrites) return false;
        values[key] = value;
        return true;
    }
    void remove(const std::string& key) override { values.erase(key); }
};

class FileSecretStoreTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory temp{"secret_store_test"};
    fs::path folder = temp.path() / "nested" / "secrets";
    FileSecretStore store{folder};
};

TEST_F(FileSecretStoreTest, ConstructionDoesNotTouchTheDisk) {
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(store.data("identity.v1"), std::nullopt);
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(FileSecretStoreTest, SetCreatesPrivateFolderAndFileWithoutLeftovers) {
    ASSERT_TRUE(store.set(bytesOf("secret"), "identity.v1"));
    EXPECT_EQ(store.data("identity.v1"), bytesOf("secret"));
    EXPECT_EQ(permissions(folder), 0700u);
    EXPECT_EQ(permissions(folder / "identity.v1"), 0600u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"identity.v1"});
}

TEST_F(FileSecretStoreTest, ExistingFolderIsMadePrivateAndStaleTemporaryIsReplaced) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    {
        std::ofstream stale(folder / ".identity.v1.tmp");
        stale << "stale bytes from an interrupted write, longer than the new value";
    }
    ::chmod((folder / ".identity.v1.tmp").c_str(), 0644);

    ASSERT_TRUE(store.set(bytesOf("new"), "identity.v1"));
    EXPECT_EQ(permissions(folder), 0700u);
    EXPECT_EQ(permissions(folder / "identity.v1"), 0600u);
    EXPECT_FALSE(fs::exists(folder / ".identity.v1.tmp"));
    EXPECT_EQ(store.data("identity.v1"), bytesOf("new"));
}

TEST_F(FileSecretStoreTest, SetReplacesWholeValueAndRemoveForgetsIt) {
    ASSERT_TRUE(store.set(bytesOf("a much longer first value"), "k.v1"));
    ASSERT_TRUE(store.set(bytesOf("short"), "k.v1"));
    EXPECT_EQ(store.data("k.v1"), bytesOf("short"));
    ASSERT_TRUE(store.set(Bytes{}, "k.v1"));
    EXPECT_EQ(store.data("k.v1"), Bytes{});  // empty is a value, not absence

    store.remove("k.v1");
    EXPECT_EQ(store.data("k.v1"), std::nullopt);
    store.remove("k.v1");  // absent: no error
    store.remove("never.there");
}

TEST_F(FileSecretStoreTest, BinaryValuesRoundTrip) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(store.set(all, "bin"));
    EXPECT_EQ(store.data("bin"), all);
}

TEST_F(FileSecretStoreTest, KeysThatWouldLeaveTheFolderAreRefused) {
    ASSERT_TRUE(store.set(bytesOf("inside"), "victim"));
    const std::string cases[] = {
        "", ".", "..", "../victim", "a/b", "/etc/passwd", "x/../../escape", "a..b", std::string("victim\0x", 8),
    };
    for (const std::string& key : cases) {
        SCOPED_TRACE(::testing::PrintToString(key));
        EXPECT_FALSE(FileSecretStore::isValidKey(key));
        EXPECT_FALSE(store.set(bytesOf("evil"), key));
        EXPECT_EQ(store.data(key), std::nullopt);
        store.remove(key);
        EXPECT_EQ(store.moveAside(key, "aside"), MoveOutcome::failed);
    }
    EXPECT_EQ(store.data("victim"), bytesOf("inside"));  // neither overwritten nor removed via NUL
    std::size_t entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(temp.path())) entries += entry.is_regular_file();
    EXPECT_EQ(entries, 1u);
    for (std::string_view key : {"identity.v1", "a-b_c.d", ".hidden", "identity.v1.unreadable-20240101T000000Z"}) {
        EXPECT_TRUE(FileSecretStore::isValidKey(key)) << key;
    }
}

TEST_F(FileSecretStoreTest, FailuresReportFalseAndKeepTheOldValue) {
    ASSERT_TRUE(store.set(bytesOf("old"), "k"));
    // The final name is taken by a directory: the write fails and leaves no temporary behind.
    fs::create_directory(folder / "dir");
    EXPECT_FALSE(store.set(bytesOf("x"), "dir"));
    EXPECT_FALSE(fs::exists(folder / ".dir.tmp"));
    EXPECT_EQ(store.data("dir"), std::nullopt);  // a directory is not a readable value

    // The temporary name is blocked: the old value survives untouched.
    fs::create_directories(folder / ".k.tmp" / "child");
    EXPECT_FALSE(store.set(bytesOf("new"), "k"));
    EXPECT_EQ(store.data("k"), bytesOf("old"));

    // The folder itself cannot be created: a regular file stands in its way.
    std::ofstream(temp.path() / "file") << "x";
    FileSecretStore blocked(temp.path() / "file" / "secrets");
    EXPECT_FALSE(blocked.set(bytesOf("v"), "k"));
}

TEST_F(FileSecretStoreTest, MoveAsideKeepsEvenUnreadableEntriesAndNeverOverwrites) {
    EXPECT_EQ(store.moveAside("k", "k.aside"), MoveOutcome::nothingThere);  // folder absent
    ASSERT_TRUE(store.set(bytesOf("old"), "k"));
    EXPECT_EQ(store.moveAside("k", "k.aside"), MoveOutcome::moved);
    EXPECT_EQ(store.data("k"), std::nullopt);
    EXPECT_EQ(store.data("k.aside"), bytesOf("old"));
    EXPECT_EQ(store.moveAside("k", "k.aside"), MoveOutcome::nothingThere);

    ASSERT_TRUE(store.set(bytesOf("second"), "k"));
    EXPECT_EQ(store.moveAside("k", "k.aside"), MoveOutcome::failed);  // taken: first stays
    EXPECT_EQ(store.data("k.aside"), bytesOf("old"));
    EXPECT_EQ(store.data("k"), bytesOf("second"));

    fs::create_directory(folder / "unreadable");  // present, but no value can be read from it
    EXPECT_EQ(store.data("unreadable"), std::nullopt);
    EXPECT_EQ(store.moveAside("unreadable", "unreadable.aside"), MoveOutcome::moved);
    EXPECT_TRUE(fs::is_directory(folder / "unreadable.aside"));
    EXPECT_FALSE(fs::exists(folder / "unreadable"));
}

// An absent key and one that cannot be read both give no value; only the second is present.
TEST_F(FileSecretStoreTest, LookupTellsAnAbsentKeyFromOneThatCannotBeRead) {
    EXPECT_FALSE(store.lookup("k").present);
    ASSERT_TRUE(store.set(bytesOf("v"), "k"));
    const Lookup found = store.lookup("k");
    EXPECT_EQ(found.value, bytesOf("v"));
    EXPECT_TRUE(found.present);

    fs::create_directory(folder / "unreadable");
    const Lookup unreadable = store.lookup("unreadable");
    EXPECT_EQ(unreadable.value, std::nullopt);
    EXPECT_TRUE(unreadable.present);
    EXPECT_FALSE(store.lookup("../k").present);
}

TEST(FileSecretStoreDefault, FollowsXDGDataHome) {
    const char* savedData = std::getenv("XDG_DATA_HOME");
    const char* savedHome = std::getenv("HOME");
    const std::string restoreData = savedData ? savedData : "";
    const std::string restoreHome = savedHome ? savedHome : "";
    ::setenv("XDG_DATA_HOME", "/somewhere/data", 1);
    EXPECT_EQ(FileSecretStore::defaultDirectory(), fs::path("/somewhere/data/quillory/secrets"));
    EXPECT_EQ(FileSecretStore().directory(), fs::path("/somewhere/data/quillory/secrets"));
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(FileSecretStore::defaultDirectory(), fs::path("/home/someone/.local/share/quillory/secrets"));
    if (savedData) ::setenv("XDG_DATA_HOME", restoreData.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
    if (savedHome) ::setenv("HOME", restoreHome.c_str(), 1); else ::unsetenv("HOME");
}

// ---- FallbackSecretStore over a real file store (primary) and an in-memory secondary ----

class FallbackSecretStoreTest : public ::testing::Test {
protected:
    FallbackSecretStoreTest() {
        auto file = std::make_unique<FileSecretStore>(temp.path() / "secrets");
        auto memory = std::make_unique<MemoryStore>();
        primary = file.get();
        secondary = memory.get();
        store = std::make_unique<FallbackSecretStore>(std::move(file), std::move(memory));
    }
    // Makes every write to the primary fail: its folder cannot be created.
    void breakPrimary() {
        std::ofstream(temp.path() / "secrets") << "in the way";
    }

    testing::TemporaryDirectory temp{"secret_store_test"};
    FileSecretStore* primary = nullptr;
    MemoryStore* secondary = nullptr;
    std::unique_ptr<FallbackSecretStore> store;
};

TEST_F(FallbackSecretStoreTest, ValueOnlyInSecondaryMovesToPrimaryOnRead) {
    secondary->values["k"] = bytesOf("legacy");
    EXPECT_EQ(store->data("k"), bytesOf("legacy"));
    EXPECT_EQ(primary->data("k"), bytesOf("legacy"));
    EXPECT_FALSE(secondary->values.contains("k"));
    EXPECT_EQ(store->data("absent"), std::nullopt);
}

TEST_F(FallbackSecretStoreTest, SecondaryKeepsValueWhenPrimaryCannotTakeIt) {
    breakPrimary();
    secondary->values["k"] = bytesOf("legacy");
    EXPECT_EQ(store->data("k"), bytesOf("legacy"));
    EXPECT_EQ(secondary->values.at("k"), bytesOf("legacy"));
}

TEST_F(FallbackSecretStoreTest, PrimaryWinsAndSetClearsSecondary) {
    secondary->values["k"] = bytesOf("stale");
    ASSERT_TRUE(store->set(bytesOf("fresh"), "k"));
    EXPECT_EQ(primary->data("k"), bytesOf("fresh"));
    EXPECT_FALSE(secondary->values.contains("k"));
    EXPECT_EQ(store->data("k"), bytesOf("fresh"));

    store->remove("k");
    EXPECT_EQ(store->data("k"), std::nullopt);
}

TEST_F(FallbackSecretStoreTest, SetFallsBackToSecondaryAndReportsItsResult) {
    breakPrimary();
    EXPECT_TRUE(store->set(bytesOf("v"), "k"));
    EXPECT_EQ(secondary->values.at("k"), bytesOf("v"));
    secondary->failWrites = true;
    EXPECT_FALSE(store->set(bytesOf("w"), "k"));
    EXPECT_EQ(store->data("k"), bytesOf("v"));
}

TEST_F(FallbackSecretStoreTest, LookupIsPresentWhenEitherStoreHoldsSomething) {
    EXPECT_FALSE(store->lookup("k").present);
    secondary->values["k"] = bytesOf("legacy");
    const Lookup legacy = store->lookup("k");
    EXPECT_EQ(legacy.value, bytesOf("legacy"));
    EXPECT_TRUE(legacy.present);

    fs::create_directories(temp.path() / "secrets" / "unreadable");
    const Lookup unreadable = store->lookup("unreadable");
    EXPECT_EQ(unreadable.value, std::nullopt);
    EXPECT_TRUE(unreadable.present);
}

TEST_F(FallbackSecretStoreTest, MoveAsideLooksInSecondaryWhenPrimaryHasNothing) {
    breakPrimary();
    secondary->values["k"] = bytesOf("old");
    EXPECT_EQ(store->moveAside("k", "k.aside"), MoveOutcome::moved);
    EXPECT_EQ(secondary->values.at("k.aside"), bytesOf("old"));
    EXPECT_FALSE(secondary->values.contains("k"));
    EXPECT_EQ(store->moveAside("k", "k.aside"), MoveOutcome::nothingThere);
}

}  // namespace
}  // namespace quillory
