#pragma once
// How a method handler sends messages back to the agent while it runs.

#include <functional>

#include "core/rpc.h"

namespace quillory {

// Sends one outbound message for a request; callable from any thread, any number of times.
using Emit = std::function<void(const RPCOutbound&)>;

}  // namespace quillory
