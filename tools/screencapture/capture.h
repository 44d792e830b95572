#pragma once
// Grabbing one monitor of the X display, and encoding it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tools/screencapture/pixels.h"

namespace quillory::Capture {

enum class Format { png, jpg };

// "png" or "jpg"; no value for anything else.
std::optional<Format> formatNamed(std::string_view name);

// One monitor's pixels, held where the X server puts them (memory shared with it when it can,
// else Xlib's copy) until this is destroyed: the encoders read them there, without a copy. In
// shared memory the rows arrive as fetch asks for them, so that encoding the first rows overlaps
// the server's copying of the others.
class Grab {
public:
    struct Held;
    explicit Grab(std::unique_ptr<Held> held);
    Grab(Grab&&) noexcept;
    Grab& operator=(Grab&&) noexcept;
    ~Grab();

    // The pixels; only the rows that fetch made readable may be read.
    Pixels pixels() const;
    // Makes the rows above endRow readable. False when the server did not copy them.
    bool fetch(int endRow);
    // Whether a fetch failed.
    bool failed() const;

private:
    std::unique_ptr<Held> held_;
};

// Monitor `display` (1 = the primary, then the others in RandR order) of the display named by
// DISPLAY, or a one-line reason.
std::variant<Grab, std::string> grab(int display);

// Writes the grab as PNG (lossless, favouring speed over size) or JPEG (the codec's usual
// quality), fetching its rows as needed. False when the sink refuses the bytes or a fetch fails.
bool encode(Grab& grab, Format format, const Sink& sink);

}  // namespace quillory::Capture
