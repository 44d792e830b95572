#pragma once
// Pairing with a Mac from its pairing code: reach the relay the code names, check that it holds
// the code's relay key, present the one-time token, wait for the Mac's decision and keep the Mac.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "core/pairing_code.h"
#include "tools/agent/agent_store.h"
#include "tools/agent/relay_connection.h"

namespace quillory {

namespace MacPairing {

// The Mac decides at once while its token is live; the relay may be slow to pass it on.
inline constexpr std::chrono::seconds kDecisionLimit{60};

struct Options {
    std::optional<std::string> agentName;  // kept for later connections; the stored or default name otherwise
    bool plainAllowed = false;
    std::chrono::milliseconds openLimit = RelayConnection::kOpenLimit;
    std::chrono::milliseconds decisionLimit = kDecisionLimit;
    Identity::DiagnosticLog log;  // told when stored keys could not be used
};

// The first pairing code in text (a whole pasted block is fine), or why there is none; source
// says where the text came from ("in the text given", "on standard input").
std::variant<PairingCode, AgentError> findCode(std::string_view text, std::string_view source = "in the text given");

// The Mac as stored, or why pairing failed. The agent's keys are made on first use.
std::variant<PairedMac, AgentError> pair(AgentStore& store, const PairingCode& code, const Options& options);

}  // namespace MacPairing

}  // namespace quillory
