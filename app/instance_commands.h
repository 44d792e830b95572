#pragma once
// What the running Quillory does for each command a second quillory hands it: the same actions
// as the tray menu and the windows, with text answers for a terminal. Main thread only; the
// request has passed CommandLine::validate.

#include <optional>
#include <string>
#include <vector>

#include "app/instance/instance_wire.h"
#include "app/requests/approval_panel_controller.h"
#include "app/storage/settings_store.h"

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
    InstanceReply agents(bool json);
    InstanceReply revoke(const std::string& agentId);
    InstanceReply pause(bool paused);
    InstanceReply currentMode();
    InstanceReply mode(const std::string& name);
    InstanceReply pending();
    InstanceReply show(const std::string& ticket);
    InstanceReply answer(const std::string& ticket, const std::string& outcome);
    InstanceReply revokeGrants();
    // `allow` and `deny`: list, add RULE, remove RULE on the user's list of that name.
    InstanceReply rules(const std::string& list, const std::vector<std::string>& args);
    // The request waiting under that ticket (the decimal text of its number), if any.
    std::optional<ApprovalPanelController::Waiting> waitingRequest(const std::string& ticket) const;
    std::optional<AuthorizedAgent> pairedAgent(const std::string& agentId) const;
    // "mode: ask", and ", paused" while paused.
    std::string modeLine() const;
    InstanceReply quit();

    AppDelegate& delegate_;
};

}  // namespace quillory
