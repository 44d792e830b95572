#pragma once
// What the agent keeps between runs, in its own folder ($XDG_CONFIG_HOME/quillory-agent/):
// its keys (the secret file "identity.v1"), the Macs it has paired with ("agent.json") and the
// highest frame counter taken from each ("replay-floors", kept by ReplayFloors), and the last one
// its runs sealed ("sent-counter", SentCounter).
// The folder is 0700 and every file 0600, each written whole through a temporary file, fsync
// and rename, so an interrupted write leaves the old or the new content.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/identity.h"
#include "core/json_value.h"
#include "core/secret_store.h"
#include "tools/agent/agent_error.h"
#include "tools/agent/relay_address.h"

namespace quillory {

// A Mac as its pairing code described it, and how its relay was last reached.
struct PairedMac {
    std::string id;
    std::string name;
    std::string edPub;     // Base64URL Ed25519 key
    std::string xPub;      // Base64URL X25519 key, for the end-to-end key
    std::string relay;     // host:port
    std::string relayKey;  // the relay's Ed25519 key, Base64URL; its hello must carry this one
    std::optional<RelayTransport> transport{};  // the one that worked last; none before the first
    double pairedAt = 0;   // seconds since 1970
    bool revoked = false;  // the relay told us the Mac revoked the pairing

    JSONValue toJSON() const;
    static std::optional<PairedMac> fromJSON(const JSONValue& value);
    bool operator==(const PairedMac&) const = default;
};

class AgentStore {
public:
    static constexpr std::string_view stateFile = "agent.json";
    // The highest counter taken from each Mac (ReplayFloors), beside it.
    static constexpr std::string_view replayFloorsFile = "replay-floors";
    // The last frame counter any run sealed (SentCounter), beside it.
    static constexpr std::string_view sentCounterFile = "sent-counter";

    // $XDG_CONFIG_HOME/quillory-agent
    static std::filesystem::path defaultDirectory();
    explicit AgentStore(std::filesystem::path directory);

    const std::filesystem::path& directory() const { return files_.directory(); }

    // The agent's keys and id; none before the first pairing.
    std::unique_ptr<Identity> identity(const Identity::DiagnosticLog& log = {});
    // The same, made and stored on first use.
    std::unique_ptr<Identity> identityOrCreate(const Identity::DiagnosticLog& log = {});

    // The name the agent gives itself at the relay (and the Mac shows when it pairs).
    std::string agentName();
    static std::string defaultAgentName();

    std::vector<PairedMac> macs();
    // Adds the Mac, replacing one with the same id. False when it could not be written.
    bool keep(const PairedMac& mac, const std::optional<std::string>& agentName = std::nullopt);
    // False when nothing was removed or it could not be written.
    bool forget(const std::string& macId);

    // The Mac --mac names (its id, else its name), or the only one when selector is absent.
    std::variant<PairedMac, AgentError> select(const std::optional<std::string>& selector);

private:
    struct State {
        std::optional<std::string> name;
        std::vector<PairedMac> macs;
    };
    State load();
    bool save(const State& state);

    FileSecretStore files_;
};

}  // namespace quillory
