#pragma once
// JPEG encoding of a capture with libjpeg(-turbo), straight from the captured words.

#include "tools/screencapture/pixels.h"

namespace quillory::JPEGWriter {

// libjpeg's own default quality, in percent.
inline constexpr int kDefaultQuality = 75;

// Writes the pixels as a baseline JPEG at `quality` percent. False for no pixels, when the sink
// refuses the bytes or when the codec fails.
bool write(const Capture::Pixels& pixels, const Capture::Sink& sink, int quality = kDefaultQuality);

}  // namespace quillory::JPEGWriter
