#include "tools/screencapture/png_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <QByteArray>
#include <QImage>

#include <gtest/gtest.h>
#include <zlib.h>

namespace quillory {
namespace {

// Gradients under per-pixel noise, like a photograph: compresses a little, never to nothing.
QImage photoLike(int width, int height, QImage::Format format = QImage::Format_RGB32) {
    QImage image(width, height, QImage::Format_ARGB32);
    std::uint32_t seed = static_cast<std::uint32_t>(width * 7919 + height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            seed = seed * 1103515245u + 12345u;
            int noise = static_cast<int>((seed >> 16) % 24);
            image.setPixel(x, y, qRgba((x / 3 + noise) & 255, (y / 2 + noise) & 255, (x + y + noise) & 255,
                                       static_cast<int>(seed >> 24)));
        }
    }
    return image.convertToFormat(format);
}

// The image's words as the writer takes them: Format_RGB32 and Format_ARGB32 are laid out as the
// X server's pixels (ARGB32's alpha stands for the byte the server leaves undefined); other
// formats are converted first.
Capture::Pixels pixelsOf(const QImage& image) {
    return Capture::Pixels{image.constBits(), image.width(), image.height(),
                           static_cast<std::size_t>(image.bytesPerLine())};
}

QImage inWordLayout(const QImage& image) {
    const QImage::Format format = image.format();
    return format == QImage::Format_RGB32 || format == QImage::Format_ARGB32
               ? image
               : image.convertToFormat(QImage::Format_RGB32);
}

Capture::Sink appendingTo(QByteArray& bytes) {
    return [&bytes](const unsigned char* data, std::size_t size) {
        bytes.append(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
        return true;
    };
}

QByteArray encode(const QImage& image, unsigned threads) {
    const QImage words = inWordLayout(image);
    QByteArray bytes;
    EXPECT_TRUE(PNGWriter::write(pixelsOf(words), appendingTo(bytes), threads));
    return bytes;
}

std::uint32_t bigEndian(const QByteArray& bytes, qsizetype at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + at);
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The concatenated IDAT data, after checking the signature, every chunk's CRC and that IEND ends
// the file (a decoder may be lenient about these).
std::string idatOf(const QByteArray& png) {
    const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    EXPECT_TRUE(png.startsWith(signature));
    std::string idat;
    for (qsizetype at = signature.size(); at < png.size();) {
        if (png.size() - at < 12 || png.size() - at - 12 < bigEndian(png, at)) {
            ADD_FAILURE() << "chunk at " << at << " overruns the file";
            break;
        }
        const std::uint32_t length = bigEndian(png, at);
        const auto* typeAndData = reinterpret_cast<const Bytef*>(png.constData() + at + 4);
        EXPECT_EQ(crc32(0L, typeAndData, length + 4), bigEndian(png, at + 8 + length)) << "chunk at " << at;
        const QByteArray type = png.mid(at + 4, 4);
        if (type == "IDAT") idat.append(png.constData() + at + 8, length);
        at += 12 + length;
        if (type == "IEND") {
            EXPECT_EQ(at, png.size()) << "bytes after IEND";
            return idat;
        }
    }
    ADD_FAILURE() << "no IEND";
    return idat;
}

// Inflates a zlib stream with zlib itself, which checks its Adler-32, and that nothing trails it.
std::string inflated(std::string data) {
    z_stream stream{};
    EXPECT_EQ(inflateInit(&stream), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[65536];
    int status;
    do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    } while (status == Z_OK);
    EXPECT_EQ(status, Z_STREAM_END) << (stream.msg ? stream.msg : "");
    EXPECT_EQ(stream.avail_in, 0u) << "bytes after the stream";
    inflateEnd(&stream);
    return out;
}

// Every pixel, as the RGB it should come back as (alpha is not written).
void expectSamePixels(const QImage& decoded, const QImage& source) {
    ASSERT_EQ(decoded.size(), source.size());
    const QImage expected = source.convertToFormat(QImage::Format_RGB32);
    const QImage actual = decoded.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x)
            ASSERT_EQ(qRgb(qRed(actual.pixel(x, y)), qGreen(actual.pixel(x, y)), qBlue(actual.pixel(x, y))),
                      qRgb(qRed(expected.pixel(x, y)), qGreen(expected.pixel(x, y)), qBlue(expected.pixel(x, y))))
                << "pixel " << x << "," << y;
}

TEST(PNGWriterTest, DecodesToTheSamePixelsHoweverTheRowsAreSplit) {
    struct Size {
        int width, height;
    };
    // One pixel, odd widths, fewer rows than threads, one column, and bands of unequal height.
    for (Size size : {Size{1, 1}, Size{7, 3}, Size{33, 2}, Size{1, 41}, Size{257, 65}, Size{640, 121}}) {
        const QImage image = photoLike(size.width, size.height);
        for (unsigned threads : {0u, 1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " on " +
                         std::to_string(threads) + " threads");
            const QByteArray png = encode(image, threads);
            // One filter byte and three bytes per pixel in each row.
            EXPECT_EQ(inflated(idatOf(png)).size(), static_cast<std::size_t>(size.height) * (1 + 3 * size.width));

            QImage decoded;
            ASSERT_TRUE(decoded.loadFromData(png, "PNG"));
            EXPECT_FALSE(decoded.hasAlphaChannel());
            expectSamePixels(decoded, image);
        }
    }
}

TEST(PNGWriterTest, WritesOtherFormatsAsTheirColours) {
    for (QImage::Format format : {QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied, QImage::Format_RGB888,
                                  QImage::Format_Grayscale8, QImage::Format_RGB16}) {
        SCOPED_TRACE(format);
        const QImage image = photoLike(45, 17, format);
        QImage decoded;
        ASSERT_TRUE(decoded.loadFromData(encode(image, 2), "PNG"));
        expectSamePixels(decoded, image);
    }
}

TEST(PNGWriterTest, SplittingCostsLittleSize) {
    const QImage image = photoLike(960, 540);
    const auto whole = static_cast<double>(encode(image, 1).size());
    for (unsigned threads : {2u, 8u}) EXPECT_LT(encode(image, threads).size(), whole * 1.01) << threads << " threads";
}

// Rows fetched band by band: a band compressed before its rows arrived would read the zeros
// they start as, and the file would not decode to the picture.
TEST(PNGWriterTest, CompressesEachBandOnlyAfterItsRowsAreFetched) {
    const QImage source = photoLike(641, 479);
    for (unsigned threads : {1u, 2u, 5u}) {
        SCOPED_TRACE(std::to_string(threads) + " bands");
        QImage target(source.size(), QImage::Format_RGB32);
        target.fill(0);
        const Capture::Pixels pixels = pixelsOf(target);  // the view stays on target's buffer
        std::vector<int> asked;
        const auto fetch = [&](int endRow) {
            const int from = asked.empty() ? 0 : asked.back();
            for (int y = from; y < endRow; ++y)
                std::memcpy(const_cast<uchar*>(pixels.row(y)), source.constScanLine(y), pixels.bytesPerLine);
            asked.push_back(endRow);
            return true;
        };
        QByteArray png;
        ASSERT_TRUE(PNGWriter::write(pixels, appendingTo(png), threads, fetch));
        EXPECT_EQ(asked.size(), threads);
        EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
        EXPECT_EQ(asked.back(), source.height());
        QImage decoded;
        ASSERT_TRUE(decoded.loadFromData(png, "PNG"));
        expectSamePixels(decoded, source);
    }
}

TEST(PNGWriterTest, WritesNothingWhenAFetchFails) {
    const QImage image = photoLike(64, 40);
    for (int failing : {0, 2}) {
        int calls = 0;
        QByteArray png;
        EXPECT_FALSE(PNGWriter::write(pixelsOf(image), appendingTo(png), 4, [&](int) { return calls++ != failing; }));
        EXPECT_EQ(calls, failing + 1);
        EXPECT_TRUE(png.isEmpty());
    }
}

TEST(PNGWriterTest, FailsWhenTheSinkRefusesOrThereIsNoImage) {
    const QImage image = photoLike(20, 20);
    // Refused at once, and refused after the first bytes went through.
    for (int accepted : {0, 1}) {
        int calls = 0;
        const auto refusing = [&calls, accepted](const unsigned char*, std::size_t) { return calls++ < accepted; };
        EXPECT_FALSE(PNGWriter::write(pixelsOf(image), refusing, 2)) << accepted;
    }

    QByteArray bytes;
    EXPECT_FALSE(PNGWriter::write(Capture::Pixels{}, appendingTo(bytes), 2));
    EXPECT_FALSE(PNGWriter::write(Capture::Pixels{image.constBits(), 0, 20, 80}, appendingTo(bytes), 2));
    EXPECT_TRUE(bytes.isEmpty());
}

}  // namespace
}  // namespace quillory
