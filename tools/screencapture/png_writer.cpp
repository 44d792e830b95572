#include "tools/screencapture/png_writer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <zlib.h>

namespace quillory::PNGWriter {
namespace {

using Capture::Pixels;
using Capture::RowSource;
using Capture::Sink;

using Bytes = std::vector<unsigned char>;
using Piece = std::span<const unsigned char>;

// Chosen by measurement on 1920×1080 screens (docs/benchmarks.md, "Screen"): level 1 with the
// "up" filter on every row. Higher levels shrink photographs by a few percent for several times
// the time. Window and memory level are zlib's defaults, as libpng uses them.
constexpr int kLevel = 1;
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 8;
// zlib stream header for a 32 KiB window at the fastest level (its check bits make it a multiple of 31).
constexpr std::array<unsigned char, 2> kZlibHeader = {0x78, 0x01};

constexpr std::array<unsigned char, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr unsigned char kBitDepth = 8;
constexpr unsigned char kColourTypeRGB = 2;
constexpr unsigned char kFilterUp = 2;
constexpr int kBytesPerPixel = 3;

// Rows are filtered and handed to zlib this many bytes at a time: small enough to stay in cache.
constexpr std::size_t kBatchBytes = 64 * 1024;
// Longest IDAT chunk written; decoders take any length, this only bounds one write.
constexpr std::size_t kMaxChunkBytes = 256 * 1024;
// Below this much image data per thread, starting a thread costs about what it saves.
constexpr std::size_t kMinBytesPerThread = 256 * 1024;
constexpr unsigned kMaxThreads = 8;

std::size_t rowBytes(const Pixels& pixels) {
    return 1 + static_cast<std::size_t>(pixels.width) * kBytesPerPixel;
}

// zlib's bound holds for a stream ended at once; a band that ends with a sync flush also needs
// room for the empty stored block that flush writes.
constexpr std::size_t kFlushRoom = 64;

// One band of rows, compressed on its own into a piece of the shared deflate stream.
struct Band {
    int firstRow = 0;
    int endRow = 0;
    bool last = false;
    // Not zero-filled first: the pages deflate never writes are never touched.
    std::unique_ptr<unsigned char[]> compressed;
    uLong adler = 0;
    std::size_t rawBytes = 0;
    std::size_t compressedBytes = 0;
    bool ok = false;
};

// Row y as the "up" filter gives it, after its filter type byte: each of R, G, B minus the same
// byte of the row above (row 0 is taken as is). Both rows are read straight from the pixels.
void upFilteredRow(const Pixels& pixels, int y, unsigned char* out) {
    const unsigned char* row = pixels.row(y);
    if (y == 0) {
        for (int x = 0; x < pixels.width; ++x, out += kBytesPerPixel) {
            const std::uint32_t word = Capture::pixelAt(row, x);
            out[0] = static_cast<unsigned char>(word >> 16);
            out[1] = static_cast<unsigned char>(word >> 8);
            out[2] = static_cast<unsigned char>(word);
        }
        return;
    }
    const unsigned char* above = pixels.row(y - 1);
    for (int x = 0; x < pixels.width; ++x, out += kBytesPerPixel) {
        const std::uint32_t word = Capture::pixelAt(row, x), up = Capture::pixelAt(above, x);
        out[0] = static_cast<unsigned char>((word >> 16) - (up >> 16));
        out[1] = static_cast<unsigned char>((word >> 8) - (up >> 8));
        out[2] = static_cast<unsigned char>(word - up);
    }
}

// Runs deflate until it has taken all input and, for a flush, written everything out. The
// output was sized by zlib's bound, so running out of it is a failure.
bool pump(z_stream& stream, int flush) {
    int status = deflate(&stream, flush);
    if (status == Z_STREAM_ERROR || stream.avail_out == 0) return false;
    return flush != Z_FINISH || status == Z_STREAM_END;
}

struct DeflateEnder {
    void operator()(z_stream* stream) const { deflateEnd(stream); }
};

// Filters and compresses the band's rows as a raw deflate piece. Every band but the last ends
// with a sync flush (an empty stored block, so the next piece starts on a byte boundary); the
// last ends the stream. The "up" filter needs only the raw row above, which a band reads from
// the image like its own rows.
void compressBand(const Pixels& image, Band& band) {
    z_stream stream{};
    if (deflateInit2(&stream, kLevel, Z_DEFLATED, -kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) return;
    std::unique_ptr<z_stream, DeflateEnder> ender(&stream);

    const std::size_t rowLength = rowBytes(image);
    const int rowsPerBatch = static_cast<int>(std::max<std::size_t>(1, kBatchBytes / rowLength));
    Bytes batch(static_cast<std::size_t>(rowsPerBatch) * rowLength);

    band.rawBytes = static_cast<std::size_t>(band.endRow - band.firstRow) * rowLength;
    const std::size_t capacity = deflateBound(&stream, static_cast<uLong>(band.rawBytes)) + kFlushRoom;
    if (capacity > UINT_MAX) return;
    band.compressed = std::make_unique_for_overwrite<unsigned char[]>(capacity);
    stream.next_out = band.compressed.get();
    stream.avail_out = static_cast<uInt>(capacity);
    band.adler = adler32(0L, Z_NULL, 0);

    for (int y = band.firstRow; y < band.endRow;) {
        const int rows = std::min(rowsPerBatch, band.endRow - y);
        unsigned char* row = batch.data();
        for (int i = 0; i < rows; ++i, ++y, row += rowLength) {
            row[0] = kFilterUp;
            upFilteredRow(image, y, row + 1);
        }
        const auto length = static_cast<uInt>(static_cast<std::size_t>(rows) * rowLength);
        band.adler = adler32(band.adler, batch.data(), length);
        stream.next_in = batch.data();
        stream.avail_in = length;
        const int flush = y < band.endRow ? Z_NO_FLUSH : band.last ? Z_FINISH : Z_SYNC_FLUSH;
        if (!pump(stream, flush)) return;
    }
    band.compressedBytes = stream.total_out;
    band.ok = true;
}

// Compresses the bands, each but the last on a thread of its own, started as soon as `fetch` has
// made its rows readable: the next band is fetched while the earlier ones compress. A band whose
// thread cannot be started is done here at the end. False when a fetch fails.
bool compressAll(const Pixels& image, std::vector<Band>& bands, const RowSource& fetch) {
    std::vector<std::thread> workers;
    std::vector<Band*> here;
    bool fetched = true;
    for (Band& band : bands) {
        if (fetch && !(fetched = fetch(band.endRow))) break;
        if (band.last) {
            here.push_back(&band);
            break;
        }
        try {
            workers.emplace_back(compressBand, std::cref(image), std::ref(band));
        } catch (const std::system_error&) {
            here.push_back(&band);
        }
    }
    if (fetched) {
        for (Band* band : here) compressBand(image, *band);
    }
    for (auto& worker : workers) worker.join();
    return fetched;
}

std::array<unsigned char, 4> bigEndian(std::uint32_t value) {
    return {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

bool put(const Sink& sink, Piece bytes) {
    return sink(bytes.data(), bytes.size());
}

// Writes the concatenation of `pieces` as chunks of type `type`, at most kMaxChunkBytes each;
// one empty chunk when there is nothing.
bool writeChunks(const Sink& sink, std::string_view type, const std::vector<Piece>& pieces) {
    std::size_t total = 0;
    for (Piece piece : pieces) total += piece.size();
    const Piece typeBytes(reinterpret_cast<const unsigned char*>(type.data()), type.size());
    std::size_t index = 0, offset = 0;
    do {
        const std::size_t length = std::min(total, kMaxChunkBytes);
        if (!put(sink, bigEndian(static_cast<std::uint32_t>(length))) || !put(sink, typeBytes)) return false;
        uLong crc = crc32(0L, typeBytes.data(), static_cast<uInt>(typeBytes.size()));
        for (std::size_t remaining = length; remaining > 0;) {
            const Piece part = pieces[index].subspan(offset, std::min(remaining, pieces[index].size() - offset));
            if (!put(sink, part)) return false;
            crc = crc32(crc, part.data(), static_cast<uInt>(part.size()));
            offset += part.size();
            remaining -= part.size();
            if (offset == pieces[index].size()) {
                ++index;
                offset = 0;
            }
        }
        if (!put(sink, bigEndian(static_cast<std::uint32_t>(crc)))) return false;
        total -= length;
    } while (total > 0);
    return true;
}

bool writeHeader(const Sink& sink, const Pixels& image) {
    const auto width = bigEndian(static_cast<std::uint32_t>(image.width));
    const auto height = bigEndian(static_cast<std::uint32_t>(image.height));
    // Width, height, bit depth, colour type, deflate, adaptive filtering, no interlace.
    const std::array<unsigned char, 13> header = {width[0],  width[1],  width[2],  width[3],  height[0],
                                                  height[1], height[2], height[3], kBitDepth, kColourTypeRGB,
                                                  0,         0,         0};
    return put(sink, kSignature) && writeChunks(sink, "IHDR", {Piece(header)});
}

}  // namespace

unsigned threadsFor(const Pixels& image) {
    const std::size_t bytes = rowBytes(image) * static_cast<std::size_t>(std::max(image.height, 0));
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const auto worthIt = static_cast<unsigned>(std::min<std::size_t>(bytes / kMinBytesPerThread, kMaxThreads));
    return std::max(1u, std::min({hardware, kMaxThreads, worthIt}));
}

bool write(const Pixels& image, const Sink& sink, unsigned threads, const RowSource& fetch) {
    if (image.empty()) return false;
    const int height = image.height;
    const int count = static_cast<int>(std::clamp(threads, 1u, static_cast<unsigned>(height)));

    std::vector<Band> bands(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Band& band = bands[static_cast<std::size_t>(i)];
        band.firstRow = static_cast<int>(static_cast<long long>(height) * i / count);
        band.endRow = static_cast<int>(static_cast<long long>(height) * (i + 1) / count);
        band.last = i + 1 == count;
    }
    if (!compressAll(image, bands, fetch)) return false;

    uLong adler = adler32(0L, Z_NULL, 0);
    std::vector<Piece> stream{Piece(kZlibHeader)};
    for (const Band& band : bands) {
        if (!band.ok) return false;
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.rawBytes));
        stream.emplace_back(band.compressed.get(), band.compressedBytes);
    }
    const auto trailer = bigEndian(static_cast<std::uint32_t>(adler));
    stream.emplace_back(trailer);

    return writeHeader(sink, image) && writeChunks(sink, "IDAT", stream) && writeChunks(sink, "IEND", {});
}

}  // namespace quillory::PNGWriter
