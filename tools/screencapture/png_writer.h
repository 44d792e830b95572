#pragma once
// PNG encoding that compresses on several cores at once.
//
// The image data is one zlib stream, but deflate can be cut into independent pieces: each thread
// compresses a band of rows on its own, every band but the last ends on a byte boundary, and the
// pieces are joined behind one zlib header with the checksum combined from the bands' checksums.
// Each band starts with an empty history, which costs a fraction of a percent in size.

#include <QImage>

class QIODevice;

namespace quillory::PNGWriter {

// How many threads are worth it for this image: the hardware threads, capped, and one for
// images too small to repay starting a thread.
unsigned threadsFor(const QImage& image);

// Writes `image` as an 8-bit RGB PNG (alpha dropped) with zlib level 1 and the "up" filter on
// every row, compressing min(threads, height) bands in parallel (0 counts as 1). Lossless. False
// when the device refuses the bytes or zlib fails.
bool write(const QImage& image, QIODevice& device, unsigned threads);

}  // namespace quillory::PNGWriter
