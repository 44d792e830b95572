#pragma once
// A captured picture as the encoders take it, and where they put the file's bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace quillory::Capture {

// Pixels as 32-bit words 0x..RRGGBB in the machine's byte order (the top byte is ignored), one
// row every bytesPerLine bytes: the X server's usual layout, and QImage::Format_RGB32. The words
// belong to someone else and must stay put while an encoder reads them.
struct Pixels {
    const unsigned char* data = nullptr;
    int width = 0;
    int height = 0;
    std::size_t bytesPerLine = 0;

    bool empty() const { return data == nullptr || width <= 0 || height <= 0; }
    const unsigned char* row(int y) const { return data + static_cast<std::size_t>(y) * bytesPerLine; }
};

// The word of pixel x in a row of Pixels.
inline std::uint32_t pixelAt(const unsigned char* row, int x) {
    std::uint32_t value;
    std::memcpy(&value, row + static_cast<std::size_t>(x) * sizeof value, sizeof value);
    return value;
}

// Takes the next bytes of the file being written; false when they could not be written.
using Sink = std::function<bool(const unsigned char* bytes, std::size_t size)>;

// Makes the rows above endRow readable (called with growing values, on one thread); false when
// they cannot be had.
using RowSource = std::function<bool(int endRow)>;

}  // namespace quillory::Capture
