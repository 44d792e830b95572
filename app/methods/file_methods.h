#pragma once
// The file methods an agent calls: "fs.ls" lists a folder a few levels deep, "fs.get" reads a
// file in bounded pieces, "fs.put" writes or appends a file from Base64 text. Each answers with
// one terminal reply and never streams; every bound below keeps that reply within one relay frame.
//
// Paths arrive as the agent wrote them: a leading tilde is expanded, anything else is used as is
// (relative paths resolve against the working directory). Failure messages quote the path as sent.

#include <cstddef>
#include <cstdint>

#include "core/rpc.h"

namespace quillory::Methods {

// Most entries one listing returns; the rest of a larger tree is left out silently.
inline constexpr std::size_t kListEntryLimit = 5000;
// Levels a listing may descend ("depth" is clamped to 1 ... this).
inline constexpr std::int64_t kListMaxDepth = 5;
// Most bytes one read returns (and its default length).
inline constexpr std::int64_t kReadPieceBytes = 524288;

// "fs.ls": {"entries": [{"name","type","size","mtime"}, ...]} in breadth-first order, each
// folder's names sorted; "type" is "link", "dir" or "file".
RPCOutbound fileList(const RPCRequest& request);

// "fs.get": {"data": standard padded Base64, "size": file size, "eof": offset + read >= size}.
// A symbolic link is read through, and its size is the target's, so "eof" agrees with the data.
RPCOutbound fileGet(const RPCRequest& request);

// "fs.put": {"bytes": bytes written}. A whole-file write goes to a temporary file in the same
// folder, is synced and renamed over the target, so the old file stays whole until the new one
// replaces it; a symbolic link is written through to its target rather than replaced. The
// replaced file keeps its permission bits (and, where allowed, its owner) unless "mode" is given.
// "append" adds with a single O_APPEND write, creating the file when it is missing. Missing
// folders on the way are created; a write that fails takes them away again, leaving nothing.
RPCOutbound filePut(const RPCRequest& request);

}  // namespace quillory::Methods
