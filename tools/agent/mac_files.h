#pragma once
// Whole files to and from the Mac, in pieces that each fit one end-to-end frame: fs.get by
// offset until eof, fs.put of the first piece followed by appends.

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "tools/agent/agent_error.h"
#include "tools/agent/mac_caller.h"

namespace quillory::MacFiles {

// The piece the Mac reads when asked for no length (its largest): a read plans its offsets by it.
inline constexpr std::size_t kGetPieceBytes = 512 * 1024;
// Pieces of a read in flight at once, so that the relay, the Mac and this side work together.
inline constexpr std::size_t kGetWindow = 4;

// 384 KiB is 512 KiB of Base64, which leaves ample room in a frame (700 KiB) for the path and
// the request around it.
inline constexpr std::size_t kPutPieceBytes = 384 * 1024;

// Bytes moved so far and the total when known.
using Progress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;
// Takes the next piece of a file read; false stops the read (the write failed).
using Sink = std::function<bool(std::string_view bytes)>;

// Reads the remote file from its start to eof, several pieces in flight once its size is known;
// sink gets the pieces strictly in order. The error when a request fails or sink refuses.
std::optional<AgentError> read(MacCaller& mac, const std::string& path, const Sink& sink, const Progress& progress = {});

// Writes everything in to the remote file, replacing it (or adding to its end when append);
// size, when known, is for progress only.
// Complete only when the last piece was accepted: an error leaves a partial file behind.
std::optional<AgentError> write(MacCaller& mac, const std::string& path, std::istream& in,
                                std::optional<std::uint64_t> size, const Progress& progress = {}, bool append = false);

}  // namespace quillory::MacFiles
