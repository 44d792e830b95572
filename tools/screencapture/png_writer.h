#pragma once
// PNG encoding that compresses on several cores at once.
//
// The image data is one zlib stream, but deflate can be cut into independent pieces: each thread
// compresses a band of rows on its own, every band but the last ends on a byte boundary, and the
// pieces are joined behind one zlib header with the checksum combined from the bands' checksums.
// Each band starts with an empty history, which costs a fraction of a percent in size.

#include "tools/screencapture/pixels.h"

namespace quillory::PNGWriter {

// How many threads are worth it for this image: the hardware threads, capped, and one for
// images too small to repay starting a thread.
unsigned threadsFor(const Capture::Pixels& pixels);

// Writes the pixels as an 8-bit RGB PNG with zlib level 1 and the "up" filter on every row,
// compressing min(threads, height) bands in parallel (0 counts as 1). Lossless. With `fetch`,
// the rows are made readable band by band, each band compressing while the next is fetched.
// False for no pixels, when a fetch fails, when the sink refuses the bytes or when zlib fails.
bool write(const Capture::Pixels& pixels, const Capture::Sink& sink, unsigned threads,
           const Capture::RowSource& fetch = {});

}  // namespace quillory::PNGWriter
