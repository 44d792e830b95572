#include "app/requests/transfer_passes.h"

#include <array>
#include <string_view>

namespace quillory {
namespace {

constexpr std::string_view kFileWrite = "fs.put";

struct PieceName {
    std::string_view text;
    TransferPasses::Piece piece;
};

constexpr std::array<PieceName, 3> kPieceNames{{
    {"first", TransferPasses::Piece::first},
    {"middle", TransferPasses::Piece::middle},
    {"last", TransferPasses::Piece::last},
}};

bool appends(const RPCRequest& request) {
    const JSONValue* append = request.params["append"];
    return append != nullptr && append->boolValue().value_or(false);
}

}  // namespace

TransferPasses::Piece TransferPasses::pieceOf(const RPCRequest& request) {
    if (request.method != kFileWrite) return Piece::none;
    const std::optional<std::string> part = request.string("part");
    if (!part) return Piece::none;
    for (const PieceName& name : kPieceNames) {
        if (name.text == *part) return name.piece;
    }
    return Piece::none;
}

void TransferPasses::open(const std::string& agentId, const RPCRequest& first, std::string decision, Instant now) {
    const std::optional<std::string> path = first.string("path");
    if (pieceOf(first) != Piece::first || appends(first) || !path) return;
    std::lock_guard guard(lock_);
    passes_[{agentId, *path}] = Pass{std::move(decision), now};
}

std::optional<std::string> TransferPasses::admit(const std::string& agentId, const RPCRequest& piece, Instant now) {
    const Piece kind = pieceOf(piece);
    const std::optional<std::string> path = piece.string("path");
    if ((kind != Piece::middle && kind != Piece::last) || !appends(piece) || !path) return std::nullopt;
    std::lock_guard guard(lock_);
    const auto found = passes_.find({agentId, *path});
    if (found == passes_.end()) return std::nullopt;
    if (now - found->second.lastPiece > kPieceGap) {
        passes_.erase(found);
        return std::nullopt;
    }
    found->second.lastPiece = now;
    return found->second.decision;
}

void TransferPasses::finished(const std::string& agentId, const RPCRequest& piece, bool succeeded) {
    const Piece kind = pieceOf(piece);
    const std::optional<std::string> path = piece.string("path");
    if (kind == Piece::none || !path || (succeeded && kind != Piece::last)) return;
    std::lock_guard guard(lock_);
    passes_.erase({agentId, *path});
}

}  // namespace quillory
