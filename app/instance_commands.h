#pragma once
// What the running Quillory does for each command a second quillory hands it: the same actions
// as the tray menu and the windows, with text answers for a terminal. Main thread only; the
// request has passed CommandLine::validate.

#include <string>

#include "app/instance/instance_wire.h"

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
    InstanceReply answer(const std::string& ticket, const std::string& outcome);
    InstanceReply quit();

    AppDelegate& delegate_;
};

}  // namespace quillory
