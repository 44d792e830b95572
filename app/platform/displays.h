#pragma once
// The displays of the X session: the RandR monitors of the default screen, the primary one
// first and the others in the order RandR lists them. Used both by the app ("screen.list", the
// capture permission test) and by the capture helper, so both count displays the same way.
//
// Xlib is not included here: Qt headers must come before it, and callers of this file need
// neither.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace quillory::Displays {

struct Monitor {
    // The monitor's first RandR output, 0 when it has none (a monitor set up without one).
    std::uint32_t outputId = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool primary = false;
    // RandR's name of the monitor: its output's name (under XWayland, the Wayland output's).
    std::string name;

    friend bool operator==(const Monitor&, const Monitor&) = default;
};

// The monitors of an open display, primary first; exactly one is marked primary (the first
// in RandR's order when the session names none). A server without RandR 1.5 monitors (or with
// none active) is one monitor covering the whole root window.
std::vector<Monitor> monitors(_XDisplay* display);

// Opens the display named by DISPLAY and lists its monitors; no value when it cannot be opened.
std::optional<std::vector<Monitor>> list();

// True when an X display can be opened: what capturing the screen needs here.
bool captureAllowed();

}  // namespace quillory::Displays
