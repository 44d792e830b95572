#pragma once
// The second quillory's end of the local socket: connects to the running one, sends one request
// line and waits for the reply line. Needs a QCoreApplication; blocks the calling thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/instance/instance_wire.h"

namespace quillory {

class InstanceClient {
public:
    // The running instance may hold its lock a moment before it listens: connecting is tried
    // again for this long.
    static constexpr std::chrono::milliseconds kConnectTime{5000};
    // A pairing block waits on the relay; nothing else takes long.
    static constexpr std::chrono::milliseconds kReplyTime{30000};

    // The reply; none, with the reason in error, when there is no readable one in time.
    // Connecting is tried for connectTime; reached (when given) tells whether it succeeded, and
    // so whether the request may have been carried out although no reply came.
    static std::optional<InstanceReply> send(const std::filesystem::path& socket, const InstanceRequest& request,
                                             std::string& error, std::chrono::milliseconds connectTime = kConnectTime,
                                             bool* reached = nullptr);
};

}  // namespace quillory
