#include "tools/relay/relay_state_store.h"

#include <algorithm>

#include "core/json_value.h"
#include "core/paths.h"
#include "core/private_file.h"

namespace quillory {

namespace {

constexpr const char* kFolder = "quillory-relay";
constexpr const char* kFileName = "state.json";
constexpr double kFormatVersion = 1;

// The members of the file's object, one table for reading and writing.
constexpr const char* kVersion = "version";
constexpr const char* kMacs = "macs";      // {macId: Ed25519 key}
constexpr const char* kAgents = "agents";  // {agentId: Ed25519 key}, agents a Mac has accepted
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
    // A relay that bound every agent id for good wrote them all; those no Mac accepted are handed
    // out to be held in memory, and the file is written again without them.
    for (auto it = store.keys_.begin(); it != store.keys_.end();) {
        if (it->first.side == PeerSide::agent && store.macsOf(it->first.id).empty()) {
            store.unpairedAgents_.emplace(it->first.id, std::move(it->second));
            it = store.keys_.erase(it);
        } else {
            ++it;
        }
    }
    if (!store.unpairedAgents_.empty()) store.version_ += 1;
    return store;
}

RelayStateStore::~RelayStateStore() { flush(); }

// ---- writing ---------------------------------------------------------------------------------

void RelayStateStore::saveInBackground(std::unique_ptr<Writer> writer, std::shared_ptr<ServerTimers> timers,
                                       LogLine log) {
    writer_ = std::move(writer);
    log_ = std::move(log);
    tick_ = timers->schedule(kSaveInterval, kSaveInterval, [this] {
        if (!writing_ && version_ != saved_) startWrite();
    });
}

void RelayStateStore::whenSaved(std::function<void()> then) {
    if (!writer_ || version_ == saved_) return then();
    waiters_.push_back(Waiter{version_, std::move(then)});
    if (!writing_) startWrite();
}

void RelayStateStore::flush() {
    if (!writer_) return;
    tick_.reset();
    writer_.reset();  // waits for a write under way; its report is not delivered
    writing_.reset();
    waiters_.clear();
    if (version_ != saved_) logError(save());
}

std::string RelayStateStore::changed() {
    version_ += 1;
    return writer_ ? std::string() : save();
}

std::string RelayStateStore::save() {
    const std::uint64_t version = version_;
    std::string error = PrivateFile::write(path_, contents());
    if (error.empty()) saved_ = version;
    return error;
}

void RelayStateStore::startWrite() {
    const std::uint64_t version = version_;
    writing_ = version;
    writer_->write(contents(), [this, version](const std::string& error) { written(version, error); });
}

void RelayStateStore::written(std::uint64_t version, const std::string& error) {
    writing_.reset();
    if (error.empty()) {
        saved_ = std::max(saved_, version);
        lastError_.clear();
    } else {
        logError(error);
    }
    // Those who waited for what this write held hear now, even of a failure: the change holds in
    // memory, as it would have before it was ever written.
    std::vector<std::function<void()>> done;
    std::erase_if(waiters_, [&](Waiter& waiter) {
        if (waiter.version > version) return false;
        done.push_back(std::move(waiter.then));
        return true;
    });
    if (!waiters_.empty()) startWrite();
    for (const std::function<void()>& then : done) then();
}

// A file that cannot be written says so once, not at every attempt.
void RelayStateStore::logError(const std::string& error) {
    if (error.empty() || error == lastError_) return;
    lastError_ = error;
    if (log_) log_("state not saved: " + error);
}

// ---- the state -------------------------------------------------------------------------------

RelayStateStore::Binding RelayStateStore::bind(const PeerAddress& address, const std::string& edPub,
                                               std::string& error) {
    error.clear();
    const auto [entry, inserted] = keys_.try_emplace(address, edPub);
    if (!inserted) return entry->second == edPub ? Binding::matches : Binding::taken;
    error = changed();
    return Binding::bound;
}

const std::string* RelayStateStore::keyOf(const PeerAddress& address) const {
    const auto found = keys_.find(address);
    return found == keys_.end() ? nullptr : &found->second;
}

bool RelayStateStore::isPaired(const std::string& macId, const std::string& agentId) const {
    return pairings_.contains({macId, agentId});
}

std::string RelayStateStore::addPairing(Pairing pairing) {
    keys_.try_emplace(PeerAddress{PeerSide::agent, pairing.agentId}, pairing.agentEdPub);
    std::pair key{pairing.macId, pairing.agentId};
    pairings_[std::move(key)] = std::move(pairing);
    return changed();
}

bool RelayStateStore::removePairing(const std::string& macId, const std::string& agentId, std::string& error) {
    error.clear();
    if (pairings_.erase({macId, agentId}) == 0) return false;
    error = changed();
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

std::string RelayStateStore::contents() const {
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
    return CanonicalJSON::string(JSONValue(std::move(root))) + "\n";
}

}  // namespace quillory
