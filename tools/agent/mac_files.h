#pragma once
// Whole files to and from the Mac, in pieces that each fit one end-to-end frame: fs.get by
// offset until eof, fs.put of the first piece followed by appends (marked as the parts of one
// transfer when they replace a file).

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tools/agent/agent_error.h"
#include "tools/agent/mac_caller.h"

namespace quillory::MacFiles {

// The piece the Mac reads when asked for no length (its largest): a read plans its offsets by it.
inline constexpr std::size_t kGetPieceBytes = 512 * 1024;
// Pieces of a read in flight at once, so that the relay, the Mac and this side work together.
inline constexpr std::size_t kGetWindow = 4;

// The largest piece a write sends: as much as a read brings. Its Base64 (683 KiB) leaves room in
// a frame (700 KiB) for the request around it unless the path is very long; then the pieces are
// smaller (putPieceBytes).
inline constexpr std::size_t kPutPieceBytes = 512 * 1024;
// Appends of a write in flight at once, once its first piece is accepted.
inline constexpr std::size_t kPutWindow = 4;

// Bytes moved so far and the total when known.
using Progress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;
// Takes the next piece of a file read; false stops the read (the write failed).
using Sink = std::function<bool(std::string_view bytes)>;

// Reads the remote file from its start to eof, several pieces in flight once its size is known;
// sink gets the pieces strictly in order. The error when a request fails or sink refuses.
std::optional<AgentError> read(MacCaller& mac, const std::string& path, const Sink& sink, const Progress& progress = {});

// The piece a write to path sends: kPutPieceBytes, or less when the path leaves less room in the
// frame; an error when not even one byte fits.
std::variant<std::size_t, AgentError> putPieceBytes(const std::string& path);

// Writes everything in to the remote file, replacing it (or adding to its end when append);
// size, when known, is for progress only.
// Complete only when the last piece was accepted. A replacing write of several pieces marks them
// "first", "middle" ... "last": the Mac keeps the old file until the last arrives, and one that
// stops early leaves nothing behind. A Mac that predates the marks, or an appending write, leaves
// the pieces written before an error in the file.
std::optional<AgentError> write(MacCaller& mac, const std::string& path, std::istream& in,
                                std::optional<std::uint64_t> size, const Progress& progress = {}, bool append = false);

}  // namespace quillory::MacFiles
