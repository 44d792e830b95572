#pragma once
// The "clip.get" and "clip.set" methods: the plain text of the desktop's general clipboard.
//
// In a Wayland session other than GNOME's, with wl-clipboard installed, wl-paste and wl-copy
// read and set it (they need no window). Everywhere else it is QClipboard's, described below;
// under GNOME's Wayland that is XWayland's clipboard, which GNOME keeps in step with Wayland's.
//
// The clipboard belongs to the GUI thread. Called from any other thread, each method waits for
// the GUI thread to do the work (so a busy GUI thread delays it); called on the GUI thread, it
// works directly. The GUI thread must be running its event loop, or a caller on another thread
// waits until it does.

#include "core/rpc.h"

namespace quillory::Methods {

// {"text": the clipboard's plain text}, the empty text when it holds none (for instance only an
// image) or when there is no GUI application. Never fails.
RPCOutbound clipboardGet(const RPCRequest& request);

// Replaces everything on the clipboard with the request's "text" (which may be empty).
RPCOutbound clipboardSet(const RPCRequest& request);

}  // namespace quillory::Methods
