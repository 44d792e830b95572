#include "app/platform/displays.h"

#include <algorithm>
#include <memory>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace quillory::Displays {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

struct MonitorInfoFree {
    void operator()(XRRMonitorInfo* info) const { XRRFreeMonitors(info); }
};

Monitor wholeScreen(Display* display) {
    int screen = DefaultScreen(display);
    return Monitor{0, 0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen), true, {}};
}

std::string atomName(Display* display, Atom atom) {
    if (atom == None) return {};
    char* name = XGetAtomName(display, atom);
    if (name == nullptr) return {};
    std::string result(name);
    XFree(name);
    return result;
}

bool hasMonitorRequests(Display* display) {
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    return XRRQueryExtension(display, &eventBase, &errorBase) &&
           XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
}

}  // namespace

std::vector<Monitor> monitors(_XDisplay* display) {
    if (!hasMonitorRequests(display)) return {wholeScreen(display)};
    int count = 0;
    std::unique_ptr<XRRMonitorInfo, MonitorInfoFree> info(
        XRRGetMonitors(display, DefaultRootWindow(display), True, &count));
    if (!info || count <= 0) return {wholeScreen(display)};

    std::vector<Monitor> result;
    result.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = info.get()[i];
        result.push_back(Monitor{m.noutput > 0 ? static_cast<std::uint32_t>(m.outputs[0]) : 0u,
                                 m.x, m.y, m.width, m.height, m.primary != 0, atomName(display, m.name)});
    }
    // Only the primary moves; the others keep RandR's order. A session without a primary
    // monitor still has a main display: the first one, as X itself treats it.
    std::stable_partition(result.begin(), result.end(), [](const Monitor& m) { return m.primary; });
    if (!result.front().primary) result.front().primary = true;
    return result;
}

std::optional<std::vector<Monitor>> list() {
    DisplayHandle display(XOpenDisplay(nullptr));
    if (!display) return std::nullopt;
    return monitors(display.get());
}

bool captureAllowed() {
    return DisplayHandle(XOpenDisplay(nullptr)) != nullptr;
}

}  // namespace quillory::Displays
