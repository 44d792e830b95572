#include "tools/agent/mac_pairing.h"

#include <chrono>

#include "core/base64url.h"
#include "tools/agent/event_wait.h"

namespace quillory::MacPairing {

namespace {

constexpr std::size_t kPublicKeyBytes = 32;

bool isPublicKey(const std::string& text) {
    const std::optional<Bytes> bytes = Base64URL::decode(text);
    return bytes && bytes->size() == kPublicKeyBytes;
}

double secondsNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

struct Decision {
    std::optional<bool> allowed;
    std::optional<AgentError> error;
    bool settled() const { return allowed || error; }
};

// The relay's refusals of a pairing, for the user.
AgentError pairingRefusal(const ErrMessage& err) {
    if (err.code == RelayErrorCodes::badToken) {
        return {AgentFailure::refused, "the relay does not know this pairing code, or it expired or was used "
                                       "already; ask for a new one"};
    }
    if (err.code == RelayErrorCodes::offline) {
        return {AgentFailure::unavailable, "the computer is not connected to the relay; the code stays good until it expires"};
    }
    if (err.code == RelayErrorCodes::tooMany) return {AgentFailure::refused, "the relay saw too many pairing attempts"};
    return {AgentFailure::protocol, "the relay refused the pairing: " + err.code + (err.msg ? " " + *err.msg : std::string())};
}

}  // namespace

std::variant<PairingCode, AgentError> findCode(std::string_view text, std::string_view source) {
    std::optional<PairingCode> code = PairingCode::find(text);
    if (!code) return AgentError{AgentFailure::data, "no pairing code (QY1.…) found " + std::string(source)};
    if (!RelayAddress::parse(code->relayEndpoint)) {
        return AgentError{AgentFailure::data, "the pairing code's relay \"" + code->relayEndpoint + "\" is not host:port"};
    }
    if (!isPublicKey(code->relayPublicKey) || !isPublicKey(code->macXPublicKey) || !isPublicKey(code->macEdPublicKey)) {
        return AgentError{AgentFailure::data, "the pairing code is damaged: a key in it is not 32 bytes of Base64URL"};
    }
    return *code;
}

std::variant<PairedMac, AgentError> pair(AgentStore& store, const PairingCode& code, const Options& options) {
    const RelayAddress address = *RelayAddress::parse(code.relayEndpoint);
    const std::unique_ptr<Identity> identity = store.identityOrCreate(options.log);
    const std::string agentName = options.agentName.value_or(store.agentName());

    RelayConnection connection(*identity, agentName);
    Decision decision;
    connection.setHandlers({
        [&decision, &code](const AgentInbound& message) {
            if (const auto* paired = std::get_if<PairedMessage>(&message); paired && paired->macId == code.macId) {
                decision.allowed = paired->allow;
            } else if (const auto* err = std::get_if<ErrMessage>(&message)) {
                decision.error = pairingRefusal(*err);
            }
        },
        [&decision](const std::string& reason) {
            decision.error = AgentError{AgentFailure::unavailable, "lost the connection to the relay: " + reason};
        },
    });
    const RelayConnection::Target target{address, code.relayPublicKey,
                                         transportsToTry(address, std::nullopt, options.plainAllowed)};
    auto opened = connection.open(target, options.openLimit);
    if (auto* error = std::get_if<AgentError>(&opened)) return *error;

    connection.send(PairMessage{code.token, code.macId});
    if (!waitUntil([&decision] { return decision.settled(); }, options.decisionLimit)) {
        return AgentError{AgentFailure::timedOut, "the computer did not decide on the pairing in time"};
    }
    connection.close();
    if (decision.error) return *decision.error;
    if (!*decision.allowed) return AgentError{AgentFailure::refused, "the computer refused the pairing"};

    PairedMac mac{code.macId,    code.macName(), code.macEdPublicKey, code.macXPublicKey,
                  address.text(), code.relayPublicKey, std::get<RelayTransport>(opened), secondsNow(), false};
    if (!store.keep(mac, agentName)) {
        return AgentError{AgentFailure::cannotWrite, "paired, but cannot write " + store.directory().string()};
    }
    return mac;
}

}  // namespace quillory::MacPairing
