#pragma once
// Approval broker settings for tests: no timer of its own (tests drive the countdown) and no
// desktop notification when a request starts to wait.

#include <string>

#include "app/requests/approval_panel_controller.h"

namespace quillory::testing {

inline ApprovalPanelController::Options quietBrokerOptions() {
    ApprovalPanelController::Options options;
    options.ownTimer = false;
    options.announce = [](const std::string&, const std::string&) {};
    return options;
}

}  // namespace quillory::testing
