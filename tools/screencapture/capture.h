#pragma once
// Grabbing one monitor of the X display into an image, and encoding it.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <QImage>

class QIODevice;

namespace quillory::Capture {

enum class Format { png, jpg };

// "png" or "jpg"; no value for anything else.
std::optional<Format> formatNamed(std::string_view name);

// Monitor `display` (1 = the primary, then the others in RandR order) of the display named by
// DISPLAY, or a one-line reason.
std::variant<QImage, std::string> grab(int display);

// Writes the image as PNG (lossless, favouring speed over size) or JPEG (the codec's usual
// quality). False when the device refuses the bytes.
bool encode(const QImage& image, Format format, QIODevice& device);

}  // namespace quillory::Capture
