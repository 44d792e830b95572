#include "core/replay_floors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/file_text.h"
#include "tests/support/temp_directory.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using Durability = ReplayFloors::Durability;
using Entries = ReplayFloors::Entries;
constexpr std::uint64_t kMargin = ReplayFloors::kMargin;

std::optional<Entries> onDisk(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return ReplayFloors::parse(text.str());
}

std::uint64_t counterOnDisk(const fs::path& file, const std::string& id, const std::string& key = "k") {
    const std::optional<Entries> entries = onDisk(file);
    const ReplayFloors::Peer peer{id, key};
    if (!entries || !entries->contains(peer)) return 0;
    return entries->at(peer);
}

class ReplayFloorsTest : public ::testing::Test {
protected:
    fs::path file() const { return folder_.path() / "state" / "replay-floors"; }
    testing::TemporaryDirectory folder_;
    std::chrono::steady_clock::time_point now_{};
    ReplayFloors::Clock clock_ = [this] { return now_; };
};

TEST(ReplayFloorsText, RoundTripsAndRefusesWhatIsNotOne) {
    const Entries entries{{{"agent one", "keyA"}, 18446744073709551615ull}, {{"agent one", "keyB"}, 7}, {{"b\"\n", "keyB"}, 0}};
    EXPECT_EQ(ReplayFloors::parse(ReplayFloors::format(entries)), entries);
    EXPECT_EQ(ReplayFloors::parse(ReplayFloors::format({})), Entries{});
    for (const char* text : {
             "",
             "{}",
             R"({"format":"quillory replay floors 2","peers":[]})",
             R"({"format":"quillory replay floors 1","peers":{}})",
             R"({"format":"quillory replay floors 1","peers":[{"id":"a","key":"k","counter":12}]})",
             R"({"format":"quillory replay floors 1","peers":[{"id":"a","key":"k","counter":"-1"}]})",
             R"({"format":"quillory replay floors 1","peers":[{"id":"a","key":"k","counter":"18446744073709551616"}]})",
             R"({"format":"quillory replay floors 1","peers":[{"id":"a","key":"k","counter":"12x"}]})",
             R"({"format":"quillory replay floors 1","peers":[{"id":"a","counter":"12"}]})",
             R"({"format":"quillory replay floors 1","peers":[{"key":"k","counter":"12"}]})",
         }) {
        EXPECT_FALSE(ReplayFloors::parse(text)) << text;
    }
}

// A crash is the process ending without close(): what is on disk then is what a new start sees.
TEST_F(ReplayFloorsTest, WriteAheadCoversEveryAdmittedCounterBeforeItIsActedOn) {
    ReplayFloors floors(file(), Durability::writeAhead, clock_);
    EXPECT_EQ(floors.floor("a", "k"), 0u);
    ASSERT_TRUE(floors.admit("a", "k", 5'000'000));
    EXPECT_EQ(counterOnDisk(file(), "a"), 5'000'000 + kMargin);
    // Within the margin nothing is written: the file already covers it.
    ASSERT_TRUE(floors.admit("a", "k", 5'000'000 + kMargin));
    EXPECT_EQ(counterOnDisk(file(), "a"), 5'000'000 + kMargin);
    // Past it, the file rises again before admit returns.
    ASSERT_TRUE(floors.admit("a", "k", 5'000'000 + kMargin + 1));
    EXPECT_EQ(counterOnDisk(file(), "a"), 5'000'001 + 2 * kMargin);

    ReplayFloors afterCrash(file(), Durability::writeAhead, clock_);
    EXPECT_GE(afterCrash.floor("a", "k"), 5'000'000 + kMargin + 1);
}

TEST_F(ReplayFloorsTest, CloseLeavesTheExactHighestAndEachKeyItsOwnFloor) {
    {
        ReplayFloors floors(file(), Durability::writeAhead, clock_);
        ASSERT_TRUE(floors.admit("a", "k", 7'000'000));
        ASSERT_TRUE(floors.admit("a", "k", 6'000'000));  // late, within the window
        ASSERT_TRUE(floors.admit("b", "k2", 9));
    }
    ReplayFloors next(file(), Durability::writeAhead, clock_);
    EXPECT_TRUE(next.loadProblem().empty());
    EXPECT_EQ(next.floor("a", "k"), 7'000'000u);
    EXPECT_EQ(next.floor("b", "k2"), 9u);
    EXPECT_EQ(next.floor("a", "another key"), 0u);
    EXPECT_EQ(next.floor("c", "k"), 0u);
    // A new key for a peer starts from nothing, and is kept from then on, beside the old key's
    // floor: the id paired again with the old key still refuses what was recorded under it.
    ASSERT_TRUE(next.admit("a", "new key", 3));
    ASSERT_TRUE(next.close());
    const ReplayFloors later(file(), Durability::writeAhead, clock_);
    EXPECT_EQ(later.floor("a", "new key"), 3u);
    EXPECT_EQ(later.floor("a", "k"), 7'000'000u);
}

TEST_F(ReplayFloorsTest, WriteAheadRefusesWhenTheRiseCannotBeWritten) {
    std::ofstream(folder_.path() / "state") << "a file where the folder should be";
    ReplayFloors floors(file(), Durability::writeAhead, clock_);
    EXPECT_FALSE(floors.admit("a", "k", 1));
    EXPECT_FALSE(floors.close());
}

TEST_F(ReplayFloorsTest, LazyWritesOncePerIntervalAndKeepsTheHighestOfEveryProcess) {
    ReplayFloors first(file(), Durability::lazy, clock_);
    ReplayFloors second(file(), Durability::lazy, clock_);
    ASSERT_TRUE(first.admit("mac", "k", 100));
    EXPECT_FALSE(fs::exists(file())) << "nothing is written within the first interval";
    now_ += ReplayFloors::kLazyInterval;
    ASSERT_TRUE(first.admit("mac", "k", 200));
    EXPECT_EQ(counterOnDisk(file(), "mac"), 200u);
    ASSERT_TRUE(second.admit("mac", "k", 150));
    ASSERT_TRUE(second.admit("other", "k", 5));
    ASSERT_TRUE(second.close());
    EXPECT_EQ(counterOnDisk(file(), "mac"), 200u) << "a lower counter never lowers another process's";
    EXPECT_EQ(counterOnDisk(file(), "other"), 5u);
    ASSERT_TRUE(first.admit("mac", "k", 250));
    ASSERT_TRUE(first.close());
    EXPECT_EQ(counterOnDisk(file(), "mac"), 250u);
    EXPECT_EQ(counterOnDisk(file(), "other"), 5u);
    EXPECT_EQ(ReplayFloors(file(), Durability::lazy, clock_).floor("mac", "k"), 250u);
}

TEST_F(ReplayFloorsTest, AMalformedFileIsReportedAndKeptAside) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << "{\"format\":";
    ReplayFloors floors(file(), Durability::writeAhead, clock_);
    EXPECT_NE(floors.loadProblem(), "");
    EXPECT_EQ(floors.floor("a", "k"), 0u);
    EXPECT_EQ(testing::fileText(fs::path(file()).concat(ReplayFloors::kAsideSuffix)), "{\"format\":");
    ASSERT_TRUE(floors.admit("a", "k", 1));
    EXPECT_EQ(counterOnDisk(file(), "a"), 1 + kMargin);
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace quillory
