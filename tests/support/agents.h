#pragma once
// Paired agents for tests of the windows and the menu.

#include <string>
#include <utility>

#include "app/storage/settings_store.h"

namespace quillory::testing {

inline AuthorizedAgent agentNamed(std::string id, std::string name) {
    AuthorizedAgent agent;
    agent.id = std::move(id);
    agent.name = std::move(name);
    return agent;
}

}  // namespace quillory::testing
