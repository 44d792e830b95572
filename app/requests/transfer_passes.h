#pragma once
// One answer covers one file transfer. An agent sends a large file as pieces: the first writes
// a part file beside the target, the ones after it append, the last puts the whole file in
// place. The user is asked about the first piece; the pieces that continue it (same agent, same
// path, in order, each soon after the one before) run on that answer, until the last piece or a
// failure ends the transfer.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/policy_engine.h"
#include "core/rpc.h"

namespace quillory {

class TransferPasses {
public:
    // How long a transfer waits for its next piece before its pass lapses.
    static constexpr std::chrono::seconds kPieceGap{60};

    // Where a file write stands in a transfer ("part" of fs.put).
    enum class Piece { none, first, middle, last };
    static Piece pieceOf(const RPCRequest& request);

    // After the user allowed the first piece of a transfer: its answer (the audit's decision
    // text) covers the pieces that continue it.
    void open(const std::string& agentId, const RPCRequest& first, std::string decision, Instant now);
    // The answer that covers a piece continuing an open transfer; none when the piece must be
    // decided on its own.
    std::optional<std::string> admit(const std::string& agentId, const RPCRequest& piece, Instant now);
    // After a piece of the transfer has ended: a failure or the last piece closes the transfer.
    void finished(const std::string& agentId, const RPCRequest& piece, bool succeeded);

private:
    struct Pass {
        std::string decision;
        Instant lastPiece;
    };
    using Key = std::pair<std::string, std::string>;  // agent id, path as sent

    std::mutex lock_;
    std::map<Key, Pass> passes_;
};

}  // namespace quillory
