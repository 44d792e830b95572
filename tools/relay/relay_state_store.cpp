#include "tools/relay/relay_state_store.h"

#include "core/json_value.h"
#include "core/paths.h"
#include "tools/relay/private_file.h"

namespace quillory {

namespace {

constexpr const char* kFolder = "quillory-relay";
constexpr const char* kFileName = "state.json";
constexpr double kFormatVersion = 1;

// The members of the file's object, one table for reading and writing.
constexpr const char* kVersion = "version";
constexpr const char* kMacs = "macs";      // {macId: Ed25519 key}
constexpr const char* kAgents = "agents";  // {agentId: Ed25519 key}
constexpr const char* kPairings = "pairings";

struct SideMember {
    PeerSide side;
    const char* member;
};
constexpr SideMember kSideMembers[] = {{PeerSide::mac, kMacs}, {PeerSide::agent, kAgents}};

// The members of one pairing.
struct PairingMember {
    const char* name;
    std::string RelayStateStore::Pairing::*field;
};
constexpr PairingMember kPairingMembers[] = {
    {"macId", &RelayStateStore::Pairing::macId},
    {"agentId", &RelayStateStore::Pairing::agentId},
    {"agentEdPub", &RelayStateStore::Pairing::agentEdPub},
    {"agentXPub", &RelayStateStore::Pairing::agentXPub},
    {"agentName", &RelayStateStore::Pairing::agentName},
};

std::optional<RelayStateStore::Pairing> readPairing(const JSONValue& value) {
    RelayStateStore::Pairing pairing;
    for (const PairingMember& member : kPairingMembers) {
        const JSONValue* field = value[member.name];
        std::optional<std::string> text = field ? field->stringValue() : std::nullopt;
        if (!text) return std::nullopt;
        pairing.*member.field = std::move(*text);
    }
    return pairing;
}

JSONValue pairingValue(const RelayStateStore::Pairing& pairing) {
    JSONValue::Object object;
    for (const PairingMember& member : kPairingMembers) object.emplace(member.name, JSONValue(pairing.*member.field));
    return JSONValue(std::move(object));
}

}  // namespace

std::filesystem::path RelayStateStore::defaultPath() { return Paths::dataHome() / kFolder / kFileName; }

std::optional<RelayStateStore> RelayStateStore::load(std::filesystem::path path, std::string& error) {
    RelayStateStore store(path);
    const std::optional<std::string> text = PrivateFile::read(path, error);
    if (!text) return error.empty() ? std::optional<RelayStateStore>(std::move(store)) : std::nullopt;

    const std::string unreadable = "the state file " + path.string() + " cannot be understood; move it aside to start afresh";
    const std::optional<JSONValue> root = JSONValue::parse(*text);
    const JSONValue* version = root ? (*root)[kVersion] : nullptr;
    if (!root || !root->objectValue() || !version || version->doubleValue() != kFormatVersion) {
        error = unreadable;
        return std::nullopt;
    }
    for (const SideMember& side : kSideMembers) {
        const JSONValue* keys = (*root)[side.member];
        if (!keys || !keys->objectValue()) {
            error = unreadable;
            return std::nullopt;
        }
        for (const auto& [id, key] : *keys->objectValue()) {
            if (!key.stringValue()) {
                error = unreadable;
                return std::nullopt;
            }
            store.keys_[PeerAddress{side.side, id}] = *key.stringValue();
        }
    }
    const JSONValue* pairings = (*root)[kPairings];
    if (!pairings || !pairings->arrayValue()) {
        error = unreadable;
        return std::nullopt;
    }
    for (const JSONValue& value : *pairings->arrayValue()) {
        std::optional<Pairing> pairing = readPairing(value);
        if (!pairing) {
            error = unreadable;
            return std::nullopt;
        }
        store.pairings_[{pairing->macId, pairing->agentId}] = std::move(*pairing);
    }
    return store;
}

RelayStateStore::Binding RelayStateStore::bind(const PeerAddress& address, const std::string& edPub,
                                               std::string& error) {
    error.clear();
    const auto [entry, inserted] = keys_.try_emplace(address, edPub);
    if (!inserted) return entry->second == edPub ? Binding::matches : Binding::taken;
    error = save();
    return Binding::bound;
}

bool RelayStateStore::isPaired(const std::string& macId, const std::string& agentId) const {
    return pairings_.contains({macId, agentId});
}

std::string RelayStateStore::addPairing(Pairing pairing) {
    std::pair key{pairing.macId, pairing.agentId};
    pairings_[std::move(key)] = std::move(pairing);
    return save();
}

bool RelayStateStore::removePairing(const std::string& macId, const std::string& agentId, std::string& error) {
    error.clear();
    if (pairings_.erase({macId, agentId}) == 0) return false;
    error = save();
    return true;
}

std::vector<std::string> RelayStateStore::agentsOf(const std::string& macId) const {
    std::vector<std::string> agents;
    for (auto it = pairings_.lower_bound({macId, std::string()}); it != pairings_.end() && it->first.first == macId; ++it) {
        agents.push_back(it->first.second);
    }
    return agents;
}

std::vector<std::string> RelayStateStore::macsOf(const std::string& agentId) const {
    std::vector<std::string> macs;
    for (const auto& [key, pairing] : pairings_) {
        if (key.second == agentId) macs.push_back(key.first);
    }
    return macs;
}

std::string RelayStateStore::save() const {
    JSONValue::Object root;
    root.emplace(kVersion, JSONValue(kFormatVersion));
    for (const SideMember& side : kSideMembers) {
        JSONValue::Object keys;
        for (const auto& [address, key] : keys_) {
            if (address.side == side.side) keys.emplace(address.id, JSONValue(key));
        }
        root.emplace(side.member, JSONValue(std::move(keys)));
    }
    JSONValue::Array pairings;
    for (const auto& [key, pairing] : pairings_) pairings.push_back(pairingValue(pairing));
    root.emplace(kPairings, JSONValue(std::move(pairings)));
    return PrivateFile::write(path_, CanonicalJSON::string(JSONValue(std::move(root))) + "\n");
}

}  // namespace quillory
