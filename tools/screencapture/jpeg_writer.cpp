#include "tools/screencapture/jpeg_writer.h"

#include <bit>
#include <csetjmp>
#include <cstddef>
#include <memory>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>
#include <jerror.h>  // after jpeglib.h, which it needs

namespace quillory::JPEGWriter {
namespace {

using Capture::Pixels;
using Capture::Sink;

// Compressed bytes are handed to the sink this many at a time.
constexpr std::size_t kBufferBytes = 64 * 1024;

// The words 0x..RRGGBB as libjpeg sees their bytes in memory.
constexpr J_COLOR_SPACE kWordLayout = std::endian::native == std::endian::little ? JCS_EXT_BGRX : JCS_EXT_XRGB;

// libjpeg reports a failure by calling error_exit, which must not return: it jumps back to write.
struct Errors {
    jpeg_error_mgr manager;
    std::jmp_buf failed;
};

[[noreturn]] void leave(j_common_ptr codec) {
    std::longjmp(reinterpret_cast<Errors*>(codec->err)->failed, 1);
}

// Where the compressed bytes go: a buffer that is passed on to the sink whenever it is full.
struct Destination {
    jpeg_destination_mgr manager;
    const Sink* sink;
    JOCTET buffer[kBufferBytes];
};

Destination& destinationOf(j_compress_ptr codec) {
    return *reinterpret_cast<Destination*>(codec->dest);
}

void startDestination(j_compress_ptr codec) {
    Destination& destination = destinationOf(codec);
    destination.manager.next_output_byte = destination.buffer;
    destination.manager.free_in_buffer = kBufferBytes;
}

boolean emptyBuffer(j_compress_ptr codec) {
    Destination& destination = destinationOf(codec);
    // Called with the whole buffer full, whatever free_in_buffer says.
    if (!(*destination.sink)(destination.buffer, kBufferBytes)) ERREXIT(codec, JERR_FILE_WRITE);
    startDestination(codec);
    return TRUE;
}

void finishDestination(j_compress_ptr codec) {
    Destination& destination = destinationOf(codec);
    const std::size_t used = kBufferBytes - destination.manager.free_in_buffer;
    if (used > 0 && !(*destination.sink)(destination.buffer, used)) ERREXIT(codec, JERR_FILE_WRITE);
}

// The compression itself. Holds nothing that needs destroying, as a failure leaves it by longjmp.
bool compress(jpeg_compress_struct& codec, Errors& errors, Destination& destination, const Pixels& pixels,
              int quality) {
    if (setjmp(errors.failed)) return false;
    jpeg_create_compress(&codec);
    codec.dest = &destination.manager;
    codec.image_width = static_cast<JDIMENSION>(pixels.width);
    codec.image_height = static_cast<JDIMENSION>(pixels.height);
    codec.input_components = 4;
    codec.in_color_space = kWordLayout;
    jpeg_set_defaults(&codec);
    jpeg_set_quality(&codec, quality, TRUE);
    jpeg_start_compress(&codec, TRUE);
    while (codec.next_scanline < codec.image_height) {
        // libjpeg only reads the rows, despite the type.
        auto* row = const_cast<JSAMPLE*>(pixels.row(static_cast<int>(codec.next_scanline)));
        jpeg_write_scanlines(&codec, &row, 1);
    }
    jpeg_finish_compress(&codec);
    return true;
}

}  // namespace

bool write(const Pixels& pixels, const Sink& sink, int quality) {
    if (pixels.empty()) return false;
    jpeg_compress_struct codec{};
    Errors errors{};
    codec.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = leave;
    auto destination = std::make_unique<Destination>();
    destination->sink = &sink;
    destination->manager.init_destination = startDestination;
    destination->manager.empty_output_buffer = emptyBuffer;
    destination->manager.term_destination = finishDestination;
    const bool ok = compress(codec, errors, *destination, pixels, quality);
    jpeg_destroy_compress(&codec);
    return ok;
}

}  // namespace quillory::JPEGWriter
