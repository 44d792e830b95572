#pragma once
// A Mac as the agent meets it in tests: the real relay client and executor, connected to a
// loopback relay, with its settings, policy and audit log in a temporary folder; and the
// agent's command line run in the same process, with its own folder and captured output.

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/requests/approval_panel_controller.h"
#include "app/requests/executor.h"
#include "app/relay/relay_client.h"
#include "app/storage/settings_store.h"
#include "app/text/strings.h"
#include "core/audit_log.h"
#include "core/pairing_code.h"
#include "core/policy_engine.h"
#include "tests/support/loopback_relay.h"
#include "tests/support/manual_relay_timers.h"
#include "tests/support/qt_application.h"
#include "tests/support/temp_directory.h"
#include "tests/support/quiet_broker.h"
#include "tools/agent/agent_cli.h"
#include "tools/agent/agent_store.h"

namespace quillory::testing {

inline void prepareAgentTestProcess() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    Strings::setLanguageSetting([] { return std::optional<std::string>("en"); });
}


// What one run of the command line left behind.
struct AgentRun {
    int code = -1;
    std::string out;
    std::string err;
};

class PairedMacFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        settings_ = std::make_unique<SettingsStore>(root_.path() / "settings.json");
        settings_->update([this](Settings& settings) {
            settings.relayURL = relay_.macUrl();
            settings.macName = "Desk";
        });
        policy_.setMode(ApprovalMode::Auto);
        audit_ = std::make_unique<AuditLog>(root_.path() / "audit.log");
        ApprovalPanelController::Options options = testing::quietBrokerOptions();
        broker_ = std::make_unique<ApprovalPanelController>(std::make_unique<HiddenApprovalView>(), std::move(options));
        executor_ = Executor::create(policy_, *audit_, broker_.get());

        RelayClient::Options clientOptions;
        clientOptions.settings = settings_.get();
        clientOptions.timers = timers_;
        clientOptions.jitter = [] { return 1.0; };
        clientOptions.log = [](std::string_view) {};
        clientOptions.cancelApprovals = [this](std::optional<std::string> agentId, ApprovalOutcome outcome) {
            broker_->cancelAll(std::move(agentId), outcome);
        };
        clientOptions.notify = [](const std::string&, const std::string&) {};
        client_ = std::make_unique<RelayClient>(identity_, executor_, policy_, std::move(clientOptions));
        client_->start();
        ASSERT_TRUE(relay_.waitForMac(identity_.macId()));
    }
    void TearDown() override {
        client_.reset();
        executor_->waitUntilIdle();
    }

    std::filesystem::path agentFolder() const { return root_.path() / "agent"; }

    // One run of quillory-agent with these words and this standard input (and standard output a
    // terminal, when asked).
    AgentRun agent(const std::vector<std::string>& words, const std::string& input = "", bool outIsTerminal = false) {
        std::istringstream in(input);
        std::ostringstream out;
        std::ostringstream err;
        AgentCli::Options options;
        options.directory = agentFolder();
        AgentCli cli({in, out, err, false, outIsTerminal}, options);
        AgentRun run;
        run.code = cli.run(words);
        run.out = out.str();
        run.err = err.str();
        return run;
    }

    // The block Quillory copies for the user, with a fresh token the relay already knows; the
    // relay named at endpoint (the loopback relay's own by default).
    std::string pairingBlock(std::optional<std::string> endpoint = std::nullopt, const std::string& macName = "Desk") {
        const std::string token = client_->openPairing();
        EXPECT_TRUE(relay_.waitForToken(token));
        const std::string code = PairingCode::withMacName(endpoint.value_or(relay_.endpoint()), relay_.publicKey(), identity_.macId(),
                                                          identity_.xPublicKeyB64(), identity_.edPublicKeyB64(), token,
                                                          macName)
                                     .encoded();
        return PairingCode::clipboardText(code, "Run this one line on your machine and tell me what it says:",
                                          "(A Quillory pairing code — good for 10 minutes, once.)");
    }

    // Pairs the agent; its id.
    std::string pairAgent() {
        const AgentRun run = agent({"pair", pairingBlock()});
        EXPECT_EQ(run.code, 0) << run.err;
        const std::unique_ptr<Identity> identity = AgentStore(agentFolder()).identity();
        return identity ? identity->macId() : std::string();
    }

    TemporaryDirectory root_;
    LoopbackRelay relay_;
    std::shared_ptr<ManualRelayTimers> timers_ = std::make_shared<ManualRelayTimers>();
    Identity identity_{Identity::newMacId(), Ed25519PrivateKey::generate(), X25519PrivateKey::generate(), "Desk"};
    PolicyEngine policy_{PolicyState{}};
    std::unique_ptr<SettingsStore> settings_;
    std::unique_ptr<AuditLog> audit_;
    std::unique_ptr<ApprovalPanelController> broker_;
    std::shared_ptr<Executor> executor_;
    std::unique_ptr<RelayClient> client_;
};

}  // namespace quillory::testing
