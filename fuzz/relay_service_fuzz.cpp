// Feeds arbitrary texts to quillory-relay's handling of a Mac connection and an agent connection.
// Each input opens both; its first byte says which of them authenticate properly (and whether
// the agent is paired with the Mac) before the rest arrives, so the paths behind authentication
// are reached too. The rest is split at line feeds into messages; each message's first byte
// chooses the connection it arrives on. Nothing may crash or leak, nothing may be sent on a
// closed connection, and closing both leaves nothing behind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64url.h"
#include "core/identity.h"
#include "core/relay_messages.h"
#include "tools/relay/in_process_router.h"
#include "tools/relay/relay_connection.h"
#include "tools/relay/relay_service.h"
#include "tools/relay/relay_state_store.h"
#include "tools/relay/server_timers.h"

using namespace quillory;

namespace {

constexpr std::uint8_t kMacAuthenticates = 1;
constexpr std::uint8_t kAgentAuthenticates = 2;
constexpr std::uint8_t kPaired = 4;

// Time stands still: the fuzzer explores messages, not timers.
class StillTimers : public ServerTimers {
public:
    std::chrono::system_clock::time_point wallNow() const override {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    }
    std::chrono::steady_clock::time_point now() const override { return {}; }
    std::unique_ptr<Timer> schedule(std::chrono::nanoseconds, std::chrono::nanoseconds, Task) override {
        return std::make_unique<Timer>();
    }
};

class FakeConnection : public RelayConnection {
public:
    explicit FakeConnection(std::string path) : path_(std::move(path)) {}
    std::string path() const override { return path_; }
    std::string peerAddress() const override { return "127.0.0.1"; }
    void sendText(const std::string& text) override {
        if (closed) std::abort();  // the service wrote to a connection it had closed
        sent.push_back(text);
    }
    void close(QWebSocketProtocol::CloseCode, const std::string&) override { closed = true; }

    std::vector<std::string> sent;
    bool closed = false;

private:
    std::string path_;
};

struct Keys {
    std::string id;
    Ed25519PrivateKey ed = Ed25519PrivateKey::generate();
    X25519PrivateKey x = X25519PrivateKey::generate();
    std::string edPub() const { return Base64URL::encode(ed.publicKey().data(), 32); }
    std::string xPub() const { return Base64URL::encode(x.publicKey().data(), 32); }
    std::string sign(const std::string& nonce, std::int64_t ts) const {
        const std::string text = CanonicalJSON::string(RelayCodec::authPayload(id, nonce, static_cast<double>(ts)));
        const Signature sig = ed.sign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        return Base64URL::encode(sig.data(), sig.size());
    }
};

struct World {
    std::filesystem::path root;
    std::unique_ptr<RelayStateStore> state;
    InProcessRouter router;
    std::unique_ptr<RelayService> service;
    Keys mac{"fuzzmac"};
    Keys agent{"fuzz-agent"};
};

World* world = nullptr;

std::string nonceOf(const FakeConnection& connection) {
    const std::optional<RelayInbound> hello = connection.sent.empty() ? std::nullopt : RelayCodec::decode(connection.sent.front());
    if (!hello || !std::holds_alternative<HelloMessage>(*hello)) std::abort();
    return std::get<HelloMessage>(*hello).nonce;
}

void authenticateMac(FakeConnection& connection) {
    const std::int64_t ts = 1'800'000'000'000;
    AuthMessage auth{world->mac.id, world->mac.edPub(), world->mac.xPub(), "Mac", world->mac.sign(nonceOf(connection), ts), ts};
    world->service->receive(connection, *RelayCodec::encode(auth));
}

void authenticateAgent(FakeConnection& connection) {
    const std::int64_t ts = 1'800'000'000'000;
    AgentAuthMessage auth{world->agent.id, world->agent.edPub(), world->agent.xPub(), "Agent",
                          world->agent.sign(nonceOf(connection), ts), ts};
    world->service->receive(connection, *RelayCodec::encode(auth));
}

void pair(FakeConnection& mac, FakeConnection& agent) {
    world->service->receive(mac, *RelayCodec::encode(PairOpenMessage{"fuzz-token", 600}));
    world->service->receive(agent, *RelayCodec::encode(PairMessage{"fuzz-token", world->mac.id}));
    world->service->receive(mac, *RelayCodec::encode(PairDecideMessage{world->agent.id, true}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    world = new World;
    char pattern[] = "/tmp/relay-service-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    world->root = pattern;
    std::string error;
    world->state = std::make_unique<RelayStateStore>(*RelayStateStore::load(world->root / "state.json", error));
    world->service = std::make_unique<RelayService>(Ed25519PrivateKey::generate(), *world->state, world->router,
                                                    std::make_shared<StillTimers>(), RelayService::LogLine{},
                                                    RelayService::Limits{});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t setup = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    FakeConnection mac{std::string(RelayMessages::macPath)};
    FakeConnection agent{std::string(RelayMessages::agentPath)};
    world->service->open(mac);
    world->service->open(agent);
    if (setup & kMacAuthenticates) authenticateMac(mac);
    if (setup & kAgentAuthenticates) authenticateAgent(agent);
    if ((setup & kPaired) && (setup & kMacAuthenticates) && (setup & kAgentAuthenticates)) pair(mac, agent);

    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view message = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (message.empty()) continue;
        FakeConnection& to = (message.front() & 1) ? agent : mac;
        world->service->receive(to, message.substr(1));
    }

    world->service->closed(mac);
    world->service->closed(agent);
    if (world->service->connectionCount() != 0) std::abort();
    std::string error;
    world->state->removePairing(world->mac.id, world->agent.id, error);
    return 0;
}
