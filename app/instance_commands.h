#pragma once
// What the running Quillory does for each command a second quillory hands it: the same actions
// as the tray menu and the windows, with text answers for a terminal. Main thread only; the
// request has passed CommandLine::validate.

#include <optional>
#include <string>

#include "app/instance/instance_wire.h"
#include "app/requests/approval_panel_controller.h"

namespace quillory {

class AppDelegate;

class InstanceCommands {
public:
    explicit InstanceCommands(AppDelegate& delegate) : delegate_(delegate) {}

    InstanceReply run(const InstanceRequest& request);

private:
    InstanceReply open();
    InstanceReply pair();
    InstanceReply status(bool json);
    InstanceReply pause(bool paused);
    InstanceReply mode(const std::string& name);
    InstanceReply pending();
    InstanceReply show(const std::string& ticket);
    InstanceReply answer(const std::string& ticket, const std::string& outcome);
    InstanceReply revokeGrants();
    // The request waiting under that ticket (the decimal text of its number), if any.
    std::optional<ApprovalPanelController::Waiting> waitingRequest(const std::string& ticket) const;
    InstanceReply quit();

    AppDelegate& delegate_;
};

}  // namespace quillory
