#include "tools/agent/agent_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64url.h"
#include "tests/support/file_text.h"
#include "tests/support/permission_bits.h"
#include "tests/support/temp_directory.h"

namespace quillory {
namespace {

PairedMac mac(std::string id, std::string name) {
    return PairedMac{std::move(id), std::move(name), "ed", "x", "relay.example.com:8443", "key", std::nullopt, 1.5, false};
}

class AgentStoreTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory root_;
    std::filesystem::path folder_ = root_.path() / "config" / "quillory-agent";
    AgentStore store_{folder_};
};

TEST_F(AgentStoreTest, KeepsKeysAndMacsInPrivateFiles) {
    EXPECT_EQ(store_.identity(), nullptr);
    const std::unique_ptr<Identity> made = store_.identityOrCreate();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->macId().size(), 26u);
    PairedMac desk = mac("m1", "Desk");
    desk.transport = RelayTransport::plain;
    ASSERT_TRUE(store_.keep(desk, std::string("Bot")));

    EXPECT_EQ(testing::permissionBits(folder_), 0700u);
    EXPECT_EQ(testing::permissionBits(folder_ / "identity.v1"), 0600u);
    EXPECT_EQ(testing::permissionBits(folder_ / "agent.json"), 0600u);
    EXPECT_EQ(testing::fileText(folder_ / "agent.json").find(Base64URL::encode(made->signing().raw().data(), 32)),
              std::string::npos);

    AgentStore reopened(folder_);
    const std::unique_ptr<Identity> loaded = reopened.identity();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->macId(), made->macId());
    EXPECT_EQ(loaded->edPublicKeyB64(), made->edPublicKeyB64());
    EXPECT_EQ(loaded->xPublicKeyB64(), made->xPublicKeyB64());
    EXPECT_EQ(reopened.macs(), std::vector<PairedMac>{desk});
    EXPECT_EQ(reopened.agentName(), "Bot");
}

TEST_F(AgentStoreTest, SelectsAMacByIdOrName) {
    using Choice = std::variant<PairedMac, AgentError>;
    const auto chosenId = [this](std::optional<std::string> selector) -> std::string {
        const Choice choice = store_.select(selector);
        if (const auto* error = std::get_if<AgentError>(&choice)) return "error " + std::to_string(error->exitCode());
        return std::get<PairedMac>(choice).id;
    };
    EXPECT_EQ(chosenId(std::nullopt), "error 78");
    ASSERT_TRUE(store_.keep(mac("m1", "Desk")));
    EXPECT_EQ(chosenId(std::nullopt), "m1");
    ASSERT_TRUE(store_.keep(mac("m2", "Laptop")));
    ASSERT_TRUE(store_.keep(mac("m3", "Laptop")));

    struct Case {
        std::optional<std::string> selector;
        std::string chosen;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "error 78"},  // several, none chosen
        {"Desk", "m1"},
        {"m2", "m2"},
        {"Laptop", "error 78"},  // two of that name
        {"Tablet", "error 78"},
    };
    for (const Case& c : cases) EXPECT_EQ(chosenId(c.selector), c.chosen) << c.selector.value_or("(none)");

    EXPECT_TRUE(store_.forget("m2"));
    EXPECT_FALSE(store_.forget("m2"));
    EXPECT_EQ(chosenId("Laptop"), "m3");
}

TEST_F(AgentStoreTest, KeepingAMacAgainReplacesIt) {
    ASSERT_TRUE(store_.keep(mac("m1", "Desk")));
    PairedMac renamed = mac("m1", "Desk 2");
    renamed.revoked = true;
    ASSERT_TRUE(store_.keep(renamed));
    EXPECT_EQ(store_.macs(), std::vector<PairedMac>{renamed});
}

}  // namespace
}  // namespace quillory
