// Feeds arbitrary texts from "the relay" to a running relay client whose paired agent has a live
// end-to-end session. The first byte chooses how the rest arrives: as a relay message, or as
// the plaintext of a frame that the agent sealed correctly (so the request path is reached).
// Nothing may crash, hang or leak; the client must keep answering.
//
// Requests go to an executor whose policy refuses everything that can be refused, so fuzzed
// commands never run.

#include <QCoreApplication>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/requests/approval_panel_controller.h"
#include "app/requests/executor.h"
#include "app/relay/relay_client.h"
#include "app/relay/relay_socket.h"
#include "app/storage/settings_store.h"
#include "core/audit_log.h"
#include "core/base64url.h"
#include "core/e2e_session.h"
#include "core/identity.h"
#include "core/policy_engine.h"
#include "core/relay_messages.h"

using namespace quillory;

namespace {

std::atomic<int> framesSent{0};  // frames the client sealed for the agent

// The connection as a test drives it: messages go in by hand; what the client sends is dropped.
class FakeSocket : public RelaySocket {
public:
    explicit FakeSocket(Handlers handlers);
    ~FakeSocket() override;
    void open(const QUrl&) override {}
    void sendText(const std::string& text) override {
        if (text.find("\"t\":\"send\"") != std::string::npos) ++framesSent;
    }
    std::int64_t unsentBytes() const override { return 0; }

    Handlers handlers;
    QObject context;  // on the relay thread, where the socket is made
};

FakeSocket* current = nullptr;  // touched on the relay thread, read after a blocking hop

FakeSocket::FakeSocket(Handlers h) : handlers(std::move(h)) { current = this; }
FakeSocket::~FakeSocket() {
    if (current == this) current = nullptr;
}


struct World {
    std::filesystem::path root;
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<AuditLog> audit;
    std::unique_ptr<ApprovalPanelController> broker;
    PolicyEngine policy{PolicyState{ApprovalMode::Deny, {}, {}, false, false}};
    std::unique_ptr<Identity> identity;
    std::shared_ptr<Executor> executor;
    std::unique_ptr<RelayClient> client;
    X25519PrivateKey agentKey = X25519PrivateKey::generate();
    std::unique_ptr<E2ESession> agent;
};

World* world = nullptr;
int argc = 1;
char name[] = "relay_client_dispatch_fuzz";
char* argv[] = {name, nullptr};

void deliver(const std::string& text) {
    world->client->currentState();  // the client has handled everything before
    if (current == nullptr) {
        world->client->start();
        world->client->currentState();
    }
    if (current == nullptr) return;
    QMetaObject::invokeMethod(
        &current->context, [&text] { current->handlers.onMessage(text, false); }, Qt::BlockingQueuedConnection);
    QCoreApplication::processEvents();
}

void deliverSealed(std::string_view plaintext) {
    const E2EResult<std::string> frame = world->agent->seal(plaintext);
    if (!frame) return;
    deliver(*RelayCodec::encode(RecvMessage{"agent-1", *frame, std::nullopt}));
}

// A sealed policy.get must be opened, answered and the answer sealed: otherwise the inputs would
// stop at the frame layer and never reach the request path this target is for.
void checkTheSessionIsLive() {
    deliverSealed(R"({"id":"live","m":"policy.get"})");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (framesSent.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        world->client->currentState();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (framesSent.load() == 0) {
        std::fprintf(stderr, "relay_client_dispatch_fuzz: the agent's frames are not answered\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/quillory-fuzz-XXXXXX";
    world = new World;
    world->root = ::mkdtemp(pattern);
    ::setenv("XDG_STATE_HOME", world->root.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    world->app = std::make_unique<QCoreApplication>(argc, argv);
    world->settings = std::make_unique<SettingsStore>(world->root / "settings.json");
    world->audit = std::make_unique<AuditLog>(world->root / "audit.log");
    ApprovalPanelController::Options options;
    options.ownTimer = false;
    options.announce = [](const std::string&, const std::string&) {};
    world->broker = std::make_unique<ApprovalPanelController>(std::make_unique<HiddenApprovalView>(), std::move(options));
    world->identity = std::make_unique<Identity>(Identity::newMacId(), Ed25519PrivateKey::generate(),
                                                 X25519PrivateKey::generate(), "Fuzz");
    world->executor = Executor::create(world->policy, *world->audit, world->broker.get());

    AuthorizedAgent agent;
    agent.id = "agent-1";
    agent.name = "Agent";
    agent.edPub = Base64URL::encode(Ed25519PrivateKey::generate().publicKey().data(), 32);
    agent.xPub = Base64URL::encode(world->agentKey.publicKey().data(), 32);
    world->settings->update([&agent](Settings& settings) {
        settings.relayURL = "ws://127.0.0.1:9";
        settings.agents = {agent};
    });
    world->agent = std::make_unique<E2ESession>(std::move(*E2ESession::forMac(
        world->agentKey, agent.id, world->identity->macId(), world->identity->xPublicKey())));

    RelayClient::Options clientOptions;
    clientOptions.settings = world->settings.get();
    clientOptions.sockets = [](RelaySocket::Handlers handlers) { return std::make_unique<FakeSocket>(std::move(handlers)); };
    clientOptions.log = [](std::string_view) {};
    clientOptions.cancelApprovals = [](std::optional<std::string>, ApprovalOutcome) {};
    clientOptions.notify = [](const std::string&, const std::string&) {};
    world->client = std::make_unique<RelayClient>(*world->identity, world->executor, world->policy, std::move(clientOptions));
    world->client->start();
    checkTheSessionIsLive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        deliver(std::string(rest));
    } else {
        deliverSealed(rest);
    }
    return 0;
}
