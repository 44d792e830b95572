#include "tools/agent/agent_store.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "core/paths.h"
#include "core/terminal_text.h"

namespace quillory {

namespace {

constexpr std::string_view kFolderName = "quillory-agent";
constexpr std::string_view kNamePrefix = "quillory-agent on ";
// A throwaway name: the identity record names no one, the relay learns the name at each auth.
constexpr std::string_view kIdentityName = "agent";

std::optional<std::string> stringMember(const JSONValue& object, std::string_view key) {
    const JSONValue* member = object[key];
    return member ? member->stringValue() : std::nullopt;
}

std::string hostName() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "this computer";
    return name.data();
}

}  // namespace

JSONValue PairedMac::toJSON() const {
    JSONValue::Object object{
        {"id", JSONValue(id)},         {"name", JSONValue(name)},         {"edPub", JSONValue(edPub)},
        {"xPub", JSONValue(xPub)},     {"relay", JSONValue(relay)},       {"relayKey", JSONValue(relayKey)},
        {"pairedAt", JSONValue(pairedAt)}, {"revoked", JSONValue(revoked)},
    };
    if (transport) object.emplace("transport", JSONValue(transportScheme(*transport)));
    return JSONValue(std::move(object));
}

std::optional<PairedMac> PairedMac::fromJSON(const JSONValue& value) {
    PairedMac mac;
    const std::array<std::pair<std::string_view, std::string*>, 6> texts{{
        {"id", &mac.id},
        {"name", &mac.name},
        {"edPub", &mac.edPub},
        {"xPub", &mac.xPub},
        {"relay", &mac.relay},
        {"relayKey", &mac.relayKey},
    }};
    for (const auto& [key, field] : texts) {
        std::optional<std::string> text = stringMember(value, key);
        if (!text) return std::nullopt;
        *field = std::move(*text);
    }
    if (mac.id.empty()) return std::nullopt;
    if (std::optional<std::string> scheme = stringMember(value, "transport")) mac.transport = transportFromScheme(*scheme);
    if (const JSONValue* at = value["pairedAt"]) mac.pairedAt = at->doubleValue().value_or(0);
    if (const JSONValue* revoked = value["revoked"]) mac.revoked = revoked->boolValue().value_or(false);
    return mac;
}

std::filesystem::path AgentStore::defaultDirectory() { return Paths::configHome() / kFolderName; }

AgentStore::AgentStore(std::filesystem::path directory) : files_(std::move(directory)) {}

std::unique_ptr<Identity> AgentStore::identity(const Identity::DiagnosticLog& log) {
    if (!files_.lookup(std::string(Identity::storeKey)).present) return nullptr;
    return identityOrCreate(log);
}

std::unique_ptr<Identity> AgentStore::identityOrCreate(const Identity::DiagnosticLog& log) {
    return Identity::loadOrCreate(files_, std::string(kIdentityName), log);
}

std::string AgentStore::agentName() { return load().name.value_or(defaultAgentName()); }

std::string AgentStore::defaultAgentName() { return std::string(kNamePrefix) + hostName(); }

std::vector<PairedMac> AgentStore::macs() { return load().macs; }

bool AgentStore::keep(const PairedMac& mac, const std::optional<std::string>& agentName) {
    State state = load();
    std::erase_if(state.macs, [&mac](const PairedMac& other) { return other.id == mac.id; });
    state.macs.push_back(mac);
    if (agentName) state.name = agentName;
    return save(state);
}

bool AgentStore::forget(const std::string& macId) {
    State state = load();
    if (std::erase_if(state.macs, [&macId](const PairedMac& mac) { return mac.id == macId; }) == 0) return false;
    return save(state);
}

std::variant<PairedMac, AgentError> AgentStore::select(const std::optional<std::string>& selector) {
    const std::vector<PairedMac> all = macs();
    if (all.empty()) {
        return AgentError{AgentFailure::notPaired,
                          "not paired with any computer: run quillory-agent pair \"<pairing code>\" first"};
    }
    if (!selector) {
        if (all.size() == 1) return all.front();
        std::string names;
        for (const PairedMac& mac : all) {
            names += "\n  " + terminalText(mac.name, TerminalLines::escaped) + " (" +
                     terminalText(mac.id, TerminalLines::escaped) + ")";
        }
        return AgentError{AgentFailure::notPaired, "several computers are paired; choose one with --mac NAME|ID:" + names};
    }
    for (const PairedMac& mac : all) {
        if (mac.id == *selector) return mac;
    }
    std::vector<PairedMac> named;
    std::copy_if(all.begin(), all.end(), std::back_inserter(named),
                 [&selector](const PairedMac& mac) { return mac.name == *selector; });
    if (named.size() == 1) return named.front();
    if (named.empty()) return AgentError{AgentFailure::notPaired, "no paired computer is named or has the id \"" + *selector + "\""};
    return AgentError{AgentFailure::notPaired, "several paired computers are named \"" + *selector + "\"; use the id"};
}

AgentStore::State AgentStore::load() {
    State state;
    const std::optional<Bytes> bytes = files_.data(std::string(stateFile));
    if (!bytes) return state;
    const std::optional<JSONValue> value =
        JSONValue::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!value || !value->objectValue()) return state;
    state.name = stringMember(*value, "name");
    if (const JSONValue* list = (*value)["macs"]; list && list->arrayValue()) {
        for (const JSONValue& entry : *list->arrayValue()) {
            if (std::optional<PairedMac> mac = PairedMac::fromJSON(entry)) state.macs.push_back(std::move(*mac));
        }
    }
    return state;
}

bool AgentStore::save(const State& state) {
    JSONValue::Array macs;
    for (const PairedMac& mac : state.macs) macs.push_back(mac.toJSON());
    JSONValue::Object object{{"macs", JSONValue(std::move(macs))}};
    if (state.name) object.emplace("name", JSONValue(*state.name));
    const std::string text = CanonicalJSON::string(JSONValue(std::move(object)));
    return files_.set(Bytes(text.begin(), text.end()), std::string(stateFile));
}

}  // namespace quillory
