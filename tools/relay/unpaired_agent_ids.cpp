#include "tools/relay/unpaired_agent_ids.h"

#include <map>

namespace quillory {

UnpairedAgentIds::Binding UnpairedAgentIds::connect(const std::string& id, const std::string& edPub,
                                                   Clock::time_point now) {
    const auto [entry, inserted] = bindings_.try_emplace(id, Held{edPub, 0, now});
    Held& held = entry->second;
    Binding binding = inserted ? Binding::bound : Binding::matches;
    if (held.edPub != edPub) {
        if (!hasLapsed(held, now)) return Binding::taken;
        held = Held{edPub, 0, now};
        binding = Binding::bound;
    }
    held.connections += 1;
    return binding;
}

void UnpairedAgentIds::disconnect(const std::string& id, Clock::time_point now) {
    const auto found = bindings_.find(id);
    if (found == bindings_.end() || found->second.connections == 0) return;
    Held& held = found->second;
    held.connections -= 1;
    if (held.connections == 0) held.lapses = now + lifetime_;
}

void UnpairedAgentIds::keep(const std::string& id, const std::string& edPub, Clock::time_point now) {
    bindings_.try_emplace(id, Held{edPub, 0, now + lifetime_});
}

const std::string* UnpairedAgentIds::keyOf(const std::string& id, Clock::time_point now) const {
    const auto found = bindings_.find(id);
    if (found == bindings_.end() || hasLapsed(found->second, now)) return nullptr;
    return &found->second.edPub;
}

void UnpairedAgentIds::forget(const std::string& id) { bindings_.erase(id); }

void UnpairedAgentIds::dropLapsed(Clock::time_point now) {
    std::erase_if(bindings_, [now](const auto& entry) { return hasLapsed(entry.second, now); });
}

}  // namespace quillory
