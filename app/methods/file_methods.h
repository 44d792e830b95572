#pragma once
// The file methods an agent calls: "fs.ls" lists a folder a few levels deep, "fs.get" reads a
// file in bounded pieces, "fs.put" writes or appends a file from Base64 text. Each answers with
// one terminal reply and never streams; every bound below keeps that reply within one relay frame.
//
// Paths arrive as the agent wrote them: a leading "~" or "~/" is expanded, and what results must be
// absolute ("BAD_PARAMS" otherwise). Failure messages quote the path as sent.
//
// What is judged is the file reached, not the text the policy saw: links, ".." and /proc's links
// may lead anywhere. Each method opens first and judges what it opened (FileAccess): beneath the
// allowed folder nothing may lead out of it ("POLICY", "<path> leads outside the allowed folder
// <folder>"; only relative links that stay inside are followed, and none on kernels before 5.6),
// and a deny rule covering the real path of what was opened refuses it ("POLICY", the rule).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/rpc.h"

namespace quillory::Methods {

// What the policy settled about a file request before it runs.
struct FileAccess {
    // The folder of the allow rule that let the request run without asking (already ~-expanded,
    // absolute): the file reached must lie inside it, links included. Absent when the user
    // approved this very request or no rule was needed (reads that need no asking).
    std::optional<std::string> within;
    // The deny rule that covers a real path (absolute, links resolved), exactly as written in the
    // policy; none when none does. Absent callback: nothing is checked.
    std::function<std::optional<std::string>(const std::string& realPath)> denyRule;
};

// Most entries one listing returns; the rest of a larger tree is left out silently.
inline constexpr std::size_t kListEntryLimit = 5000;
// Levels a listing may descend ("depth" is clamped to 1 ... this).
inline constexpr std::int64_t kListMaxDepth = 5;
// Most bytes one read returns (and its default length).
inline constexpr std::int64_t kReadPieceBytes = 524288;

// "fs.ls": {"entries": [{"name","type","size","mtime"}, ...]} in breadth-first order, each
// folder's names sorted; "type" is "link", "dir" or "file". A link to a folder is descended where
// it may be followed; a folder a deny rule covers is listed, but not what it holds.
RPCOutbound fileList(const RPCRequest& request, const FileAccess& access = {});

// "fs.get": {"data": standard padded Base64, "size": file size, "eof": offset + read >= size}.
// A symbolic link is read through, and its size is the target's, so "eof" agrees with the data.
RPCOutbound fileGet(const RPCRequest& request, const FileAccess& access = {});

// "fs.put": {"bytes": bytes written}. A whole-file write goes to a temporary file in the same
// folder, is synced and renamed over the target, so the old file stays whole until the new one
// replaces it; a symbolic link is written through to its target rather than replaced. The
// replaced file keeps its permission bits (and, where allowed, its owner) unless "mode" is given.
// "append" adds with a single O_APPEND write, creating the file when it is missing. Missing
// folders on the way are created; a write that fails takes them away again, leaving nothing.
// Everything is opened from the folder reached, name by name, so nothing swapped in between the
// checks and the write can lead it elsewhere.
//
// "part" marks the pieces of one file sent in several: "first" starts a part file beside the
// target ("." + its name + ".quillory-part"), "middle" adds to it, "last" adds, gives it the
// attributes a whole write would (with the last piece's "mode") and renames it over the target. A
// piece that fails removes the part file; one refused by the policy touches nothing.
RPCOutbound filePut(const RPCRequest& request, const FileAccess& access = {});

// Removes the part file of a transfer whose piece was refused before it ran (by the user, the
// policy or a piece before it that failed), so a stopped transfer leaves nothing beside the target.
void abandonTransfer(const RPCRequest& request);

}  // namespace quillory::Methods
