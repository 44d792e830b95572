#include "app/platform/desktop_session.h"

#include <cstdlib>
#include <string_view>

namespace quillory::DesktopSession {
namespace {

bool isSet(const Variables& variables, const char* name) {
    const std::optional<std::string> value = variables(name);
    return value && !value->empty();
}

}  // namespace

std::optional<std::string> fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

Kind kind(const Variables& variables) {
    if (isSet(variables, "WAYLAND_DISPLAY") || variables("XDG_SESSION_TYPE") == "wayland") return Kind::wayland;
    if (isSet(variables, "DISPLAY")) return Kind::x11;
    return Kind::none;
}

Kind current() { return kind(fromEnvironment); }

bool isGnome(const Variables& variables) {
    // A colon-separated list, such as "ubuntu:GNOME".
    const std::string desktops = variables("XDG_CURRENT_DESKTOP").value_or("");
    std::string_view rest = desktops;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        if (rest.substr(0, colon) == "GNOME") return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace quillory::DesktopSession
