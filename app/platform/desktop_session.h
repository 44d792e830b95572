#pragma once
// Which kind of desktop session Quillory runs in, from the variables the session sets: it decides
// how the screen is captured, where the displays are read and which clipboard is the user's.

#include <functional>
#include <optional>
#include <string>

namespace quillory::DesktopSession {

enum class Kind {
    none,     // no display at all: headless
    x11,      // an X server (DISPLAY), and no Wayland compositor
    wayland,  // a Wayland compositor; its XWayland, when there is one, is DISPLAY too
};

// Reads a variable; no value when it is unset.
using Variables = std::function<std::optional<std::string>(const char* name)>;

// This process's environment.
std::optional<std::string> fromEnvironment(const char* name);

// The session for the given variables: Wayland when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE
// says "wayland", X11 when DISPLAY is set, none otherwise. Empty values count as unset.
Kind kind(const Variables& variables);
// The session of this process's environment.
Kind current();

// Whether the desktop is GNOME's (XDG_CURRENT_DESKTOP names it among its entries).
bool isGnome(const Variables& variables);

}  // namespace quillory::DesktopSession
