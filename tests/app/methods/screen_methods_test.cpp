#include "app/methods/screen_methods.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <gtest/gtest.h>

#include "app/methods/shell.h"
#include "app/text/strings.h"
#include "core/base64url.h"
#include "core/json_value.h"
#include "tests/support/file_text.h"
#include "tests/support/screen_reply.h"
#include "tests/support/temp_directory.h"
#include "tests/support/xvfb_server.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using Methods::ImageFormat;
using Methods::kScreenPieceBytes;

// Three monitors side by side; RIGHT is the primary and is defined last, so "primary first"
// cannot come from the definition order.
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
struct Area {
    const char* name;
    int x, width;
    const char* output;
    std::uint32_t colour;
};
constexpr Area kLeft{"LEFT", 0, 800, "none", 0xC03020};
constexpr Area kMiddle{"MIDDLE", 800, 400, "none", 0x2050D0};
constexpr Area kRight{"*RIGHT", 1200, 720, "screen", 0x30B040};
constexpr std::uint32_t kMarker = 0xFFFFFF;  // a 16 × 16 square at each monitor's top left
constexpr int kMarkerSize = 16;

RPCRequest request(const std::string& method, JSONValue::Object params = {}) {
    return RPCRequest{"r1", method, JSONValue(std::move(params))};
}

using Reply = testing::ScreenReply;
using testing::shoot;

QImage decode(const std::string& bytes) { return testing::decodeImage(bytes); }

QByteArray formatOf(const std::string& bytes) {
    QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader::imageFormat(&buffer);
}

// A fresh folder for the captures' temporary folders, checked empty after each request.
class TemporaryRoot : public testing::TemporaryDirectory {
public:
    TemporaryRoot() : TemporaryDirectory("screen-test") {}
    bool empty() const { return fs::is_empty(path()); }
};

class ScreenMethodsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new testing::XvfbServer(kScreenWidth, kScreenHeight);
        if (!server_->started()) return;
        for (const Area& area : {kLeft, kMiddle, kRight}) {
            server_->setMonitor(area.name, area.x, 0, area.width, kScreenHeight, area.output);
            server_->fill(area.x, 0, area.width, kScreenHeight, area.colour);
            server_->fill(area.x, 0, kMarkerSize, kMarkerSize, kMarker);
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_->started()) {
            GTEST_SKIP() << "Xvfb is not installed or did not start; the screen tests need it";
        }
        setenv("DISPLAY", server_->name().c_str(), 1);
        context_.temporaryRoot = temp_.path();
    }
    void TearDown() override {
        if (server_->started()) {
            EXPECT_TRUE(temp_.empty()) << "a capture left files behind";
        }
    }

    static testing::XvfbServer* server_;
    TemporaryRoot temp_;
    Methods::ScreenContext context_;
};
testing::XvfbServer* ScreenMethodsTest::server_ = nullptr;

void expectArea(const QImage& image, const Area& area, double scale) {
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), std::max(1, static_cast<int>(area.width * scale)));
    EXPECT_EQ(image.height(), std::max(1, static_cast<int>(kScreenHeight * scale)));
    EXPECT_EQ(image.pixel(image.width() / 2, image.height() / 2) & 0xFFFFFF, area.colour);
    if (scale == 1.0) {
        EXPECT_EQ(image.pixel(0, 0) & 0xFFFFFF, kMarker);
        EXPECT_EQ(image.pixel(kMarkerSize, 0) & 0xFFFFFF, area.colour);
    }
}

TEST_F(ScreenMethodsTest, ListsMonitorsPrimaryFirstThenInRandROrder) {
    RPCOutbound reply = Methods::screenList(request("screen.list"));
    const auto& body = std::get<RPCOutbound::Response>(reply.value()).body;
    const auto* displays = body["displays"]->arrayValue();
    ASSERT_EQ(displays->size(), 3u);
    const Area expected[] = {kRight, kLeft, kMiddle};
    for (std::size_t i = 0; i < 3; ++i) {
        const JSONValue& d = (*displays)[i];
        EXPECT_EQ(*d["id"]->intValue(), static_cast<std::int64_t>(i));
        EXPECT_EQ(*d["w"]->intValue(), expected[i].width);
        EXPECT_EQ(*d["h"]->intValue(), kScreenHeight);
        EXPECT_EQ(*d["main"]->boolValue(), i == 0);
        // Only the primary was given an output; the others have none.
        EXPECT_EQ(*d["cgId"]->intValue() != 0, i == 0) << i;
    }
}

TEST_F(ScreenMethodsTest, CapturesTheChosenMonitorAsPNGInPieces) {
    struct Case {
        JSONValue::Object params;
        Area area;
    };
    const std::vector<Case> cases = {
        {{}, kRight},
        {{{"display", JSONValue::integer(-1)}}, kRight},
        {{{"display", JSONValue::integer(1)}}, kLeft},
        {{{"display", JSONValue::integer(2)}, {"format", JSONValue("pneg")}}, kMiddle},
        {{{"display", JSONValue::integer(2)}, {"scale", JSONValue(2.0)}, {"quality", JSONValue::integer(5)}}, kMiddle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CanonicalJSON::string(JSONValue(c.params)));
        Reply reply = shoot(c.params, context_);
        ASSERT_EQ(reply.failure(), nullptr) << reply.failure()->message;
        std::string image = reply.image();
        EXPECT_EQ(formatOf(image), "png");
        EXPECT_EQ(reply.member("bytes"), static_cast<std::int64_t>(image.size()));
        EXPECT_EQ(reply.member("width"), c.area.width);
        EXPECT_EQ(reply.member("height"), kScreenHeight);
        EXPECT_EQ(reply.streamed.size(), (image.size() + kScreenPieceBytes - 1) / kScreenPieceBytes);
        expectArea(decode(image), c.area, 1.0);
    }
}

TEST_F(ScreenMethodsTest, ScalesWithinBounds) {
    struct Case {
        double scale;
        double effective;
        const char* format;
    };
    for (Case c : {Case{0.5, 0.5, "png"}, Case{0.01, 0.05, "png"}, Case{0.25, 0.25, "jpg"}}) {
        SCOPED_TRACE(c.scale);
        Reply reply = shoot({{"display", JSONValue::integer(1)}, {"scale", JSONValue(c.scale)},
                             {"format", JSONValue(c.format)}}, context_);
        ASSERT_EQ(reply.failure(), nullptr) << reply.failure()->message;
        std::string image = reply.image();
        EXPECT_EQ(formatOf(image), c.format == std::string("jpg") ? "jpeg" : "png");
        QImage decoded = decode(image);
        EXPECT_EQ(reply.member("width"), decoded.width());
        EXPECT_EQ(reply.member("height"), decoded.height());
        EXPECT_EQ(decoded.width(), static_cast<int>(kLeft.width * c.effective));
        EXPECT_EQ(decoded.height(), static_cast<int>(kScreenHeight * c.effective));
        if (c.format == std::string("png")) expectArea(decoded, kLeft, c.effective);
    }
}

TEST_F(ScreenMethodsTest, JPEGQualityIsClampedToTenToHundredPercent) {
    // A noisy picture, so that each quality gives different bytes; JPEG encoding is deterministic.
    std::vector<std::uint32_t> noise(static_cast<std::size_t>(kMiddle.width) * kScreenHeight);
    std::uint32_t seed = 7;
    for (auto& pixel : noise) pixel = (seed = seed * 1664525u + 1013904223u) >> 8;
    ASSERT_TRUE(server_->paint(noise, kMiddle.x, 0, kMiddle.width, kScreenHeight));

    auto jpeg = [&](std::int64_t quality) {
        Reply reply = shoot({{"format", JSONValue("JPG")}, {"display", JSONValue::integer(2)},
                             {"quality", JSONValue::integer(quality)}}, context_);
        EXPECT_EQ(reply.failure(), nullptr);
        return reply.image();
    };
    std::string q5 = jpeg(5), q10 = jpeg(10), q80 = jpeg(80), q100 = jpeg(100), q150 = jpeg(150);
    EXPECT_EQ(formatOf(q80), "jpeg");
    EXPECT_EQ(q5, q10);
    EXPECT_EQ(q150, q100);
    EXPECT_LT(q10.size(), q80.size());
    EXPECT_LT(q80.size(), q100.size());
    server_->fill(kMiddle.x, 0, kMiddle.width, kScreenHeight, kMiddle.colour);
    server_->fill(kMiddle.x, 0, kMarkerSize, kMarkerSize, kMarker);
}

TEST_F(ScreenMethodsTest, DisplayBeyondTheLastGivesTheHelpersComplaint) {
    Reply reply = shoot({{"display", JSONValue::integer(3)}}, context_);
    ASSERT_NE(reply.failure(), nullptr);
    EXPECT_EQ(reply.failure()->code, "EIO");
    EXPECT_EQ(reply.failure()->message, "quillory-screencapture: no display 4 (there are 3)");
    EXPECT_TRUE(reply.streamed.empty());
}

TEST_F(ScreenMethodsTest, WithoutADisplayRefusesAndExplainsOnce) {
    std::vector<std::function<void()>> uiQueue;
    int alerts = 0;
    Methods::ScreenGuidance guidance([&](std::function<void()> work) { uiQueue.push_back(std::move(work)); },
                                     [&] { ++alerts; });
    context_.showScreenGuidanceOnce = [&] { guidance.showOnce(); };

    // No DISPLAY at all, then one naming a server that is not there.
    for (const char* display : {static_cast<const char*>(nullptr), ":4093"}) {
        if (display)
            setenv("DISPLAY", display, 1);
        else
            unsetenv("DISPLAY");
        for (int i = 0; i < 2; ++i) {
            Reply reply = shoot({}, context_);
            ASSERT_NE(reply.failure(), nullptr);
            EXPECT_EQ(reply.failure()->code, "EIO");
            EXPECT_EQ(reply.failure()->message, Strings::shared().s("perm.screen.rpc"));
            EXPECT_TRUE(reply.streamed.empty());
        }
    }
    // Nothing is shown until the interface thread runs the queued work, and then only once.
    EXPECT_EQ(alerts, 0);
    EXPECT_EQ(uiQueue.size(), 4u);
    for (auto& work : uiQueue) work();
    EXPECT_EQ(alerts, 1);
    EXPECT_TRUE(guidance.shown());
    // "screen.list" never fails: no display lists nothing.
    RPCOutbound list = Methods::screenList(request("screen.list"));
    EXPECT_TRUE(std::get<RPCOutbound::Response>(list.value()).body["displays"]->arrayValue()->empty());
}

TEST(ScreenGuidanceTest, WorkQueuedAfterItsOwnerIsGoneDoesNothing) {
    std::vector<std::function<void()>> uiQueue;
    int alerts = 0;
    {
        Methods::ScreenGuidance guidance([&](std::function<void()> work) { uiQueue.push_back(std::move(work)); },
                                         [&] { ++alerts; });
        guidance.showOnce();
    }
    for (auto& work : uiQueue) work();
    EXPECT_EQ(alerts, 0);
}

// The capture helper replaced by scripts: what it is given, and every way it can fail.
class FakeHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_.temporaryRoot = temp_.path();
        context_.captureAllowed = [] { return true; };
        script_ = tools_.path() / "fake-capture";
        log_ = tools_.path() / "log";
    }
    void TearDown() override { EXPECT_TRUE(temp_.empty()) << "a capture left files behind"; }

    void writeHelper(const std::string& body) {
        std::ofstream out(script_);
        out << "#!/bin/sh\n" << body << "\n";
        out.close();
        fs::permissions(script_, fs::perms::owner_all);
        context_.captureTool = script_.string();
    }
    std::string logged() const { return testing::fileText(log_); }

    TemporaryRoot temp_;
    TemporaryRoot tools_;
    fs::path script_;
    fs::path log_;
    Methods::ScreenContext context_;
};

TEST_F(FakeHelperTest, IsGivenTheFlagsAndAFileInAPrivateFolder) {
    // Records its arguments and the file's folder permissions, and writes nothing.
    writeHelper("for last; do :; done\n"
                "echo \"$@\" > '" + log_.string() + "'\n"
                "stat -c %a \"$(dirname \"$last\")\" >> '" + log_.string() + "'\n"
                "basename \"$last\" >> '" + log_.string() + "'\n");
    Reply reply = shoot({{"format", JSONValue("JpG")}, {"display", JSONValue::integer(1)}}, context_);
    ASSERT_NE(reply.failure(), nullptr);
    EXPECT_EQ(reply.failure()->message, "screencapture produced nothing");

    std::istringstream lines(logged());
    std::string arguments, mode, name;
    std::getline(lines, arguments);
    std::getline(lines, mode);
    std::getline(lines, name);
    EXPECT_EQ(arguments.substr(0, arguments.rfind(' ')), "-x -t jpg -D 2");
    EXPECT_EQ(mode, "700");
    // "quillory-" + an upper-case UUID + ".jpg"
    EXPECT_EQ(name.size(), 9u + 36u + 4u) << name;
    EXPECT_EQ(name.substr(0, 9), "quillory-");
    EXPECT_EQ(name.substr(name.size() - 4), ".jpg");
    EXPECT_EQ(name.find_first_of("abcdef"), std::string::npos) << name;
}

TEST_F(FakeHelperTest, FailuresCarryTheirMessages) {
    struct Case {
        const char* helper;  // script body; empty: no helper at all
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "cannot run /nonexistent/quillory-screencapture: No such file or directory"},
        {"echo one >&2; echo >&2; echo two >&2; echo three >&2; echo four >&2; exit 3", "two / three / four"},
        {"exit 4", "exit status 4"},
        {"exit 0", "screencapture produced nothing"},
        {"for last; do :; done; : > \"$last\"; exit 0", "screencapture produced nothing"},
        {"for last; do :; done; echo garbage > \"$last\"; exit 1", "the screenshot is not readable as an image"},
        {"for last; do :; done; echo garbage > \"$last\"", "the screenshot is not readable as an image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.helper);
        if (*c.helper)
            writeHelper(c.helper);
        else
            context_.captureTool = "/nonexistent/quillory-screencapture";
        for (const char* format : {"png", "jpg"}) {
            Reply reply = shoot({{"format", JSONValue(format)}}, context_);
            ASSERT_NE(reply.failure(), nullptr);
            EXPECT_EQ(reply.failure()->code, "EIO");
            EXPECT_EQ(reply.failure()->message, c.message);
            EXPECT_TRUE(reply.streamed.empty());
            EXPECT_TRUE(temp_.empty());
        }
    }
}

TEST_F(FakeHelperTest, AFileCutShortIsRefusedNotSent) {
    // A sound PNG header with half of the image data missing, as a helper stopped mid-write leaves.
    QImage source(300, 200, QImage::Format_RGB32);
    std::uint32_t seed = 11;
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x) source.setPixel(x, y, (seed = seed * 1664525u + 1013904223u) >> 8);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(source.save(&buffer, "png"));
    fs::path cut = tools_.path() / "cut.png";
    std::ofstream(cut, std::ios::binary).write(png.constData(), png.size() / 2);

    for (const char* status : {"0", "1"}) {
        SCOPED_TRACE(status);
        writeHelper("for last; do :; done; cat '" + cut.string() + "' > \"$last\"; exit " + status);
        Reply reply = shoot({}, context_);
        ASSERT_NE(reply.failure(), nullptr);
        EXPECT_EQ(reply.failure()->code, "EIO");
        EXPECT_EQ(reply.failure()->message, "the screenshot is not readable as an image");
        EXPECT_TRUE(reply.streamed.empty());
    }
}

TEST(ScreenPiecesTest, CutsAtExactly98304Bytes) {
    struct Case {
        std::size_t size;
        std::size_t pieces;
    };
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{kScreenPieceBytes, 1}, Case{kScreenPieceBytes + 1, 2},
                   Case{3 * kScreenPieceBytes + 5, 4}}) {
        SCOPED_TRACE(c.size);
        std::string bytes(c.size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 7);
        std::vector<RPCOutbound> sent;
        Methods::emitImagePieces("r9", bytes, [&](const RPCOutbound& m) { sent.push_back(m); });
        ASSERT_EQ(sent.size(), c.pieces);
        std::string joined;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const auto& stream = std::get<RPCOutbound::Stream>(sent[i].value());
            EXPECT_EQ(stream.id, "r9");
            const std::string& data = *stream.body["data"]->stringPointer();
            // Standard alphabet, padded.
            EXPECT_EQ(data.find_first_of("-_"), std::string::npos);
            EXPECT_EQ(data.size() % 4, 0u);
            auto piece = Base64URL::decode(data);
            if (i + 1 < sent.size()) {
                EXPECT_EQ(piece->size(), kScreenPieceBytes);
            }
            joined.append(piece->begin(), piece->end());
        }
        EXPECT_EQ(joined, bytes);
    }
}

TEST(ScreenResizeTest, ScalesIntoRGBAWithAtLeastOnePixel) {
    QImage source(200, 100, QImage::Format_RGB32);
    source.fill(QColor(10, 200, 30));
    struct Case {
        double scale;
        ImageFormat format;
        int width, height;
    };
    for (Case c : {Case{0.5, ImageFormat::png, 100, 50}, Case{0.003, ImageFormat::png, 1, 1},
                   Case{0.333, ImageFormat::jpg, 66, 33}}) {
        auto result = Methods::resize(source, c.scale, c.format, 0.9);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->width, c.width);
        EXPECT_EQ(result->height, c.height);
        QImage decoded = decode(result->bytes);
        EXPECT_EQ(decoded.size(), QSize(c.width, c.height));
        EXPECT_EQ(formatOf(result->bytes), c.format == ImageFormat::png ? "png" : "jpeg");
        if (c.format == ImageFormat::png) {
            EXPECT_TRUE(decoded.hasAlphaChannel());
            EXPECT_EQ(decoded.pixel(0, 0), qRgba(10, 200, 30, 255));
        }
    }
}

TEST(ScreenParamsTest, DefaultsAndBounds) {
    using P = Methods::ScreenShotParams;
    struct Case {
        JSONValue::Object params;
        P expected;
    };
    const std::vector<Case> cases = {
        {{}, P{ImageFormat::png, 0, 1.0, 0.8}},
        {{{"format", JSONValue("JPG")}, {"display", JSONValue::integer(-4)}, {"scale", JSONValue(0.01)},
          {"quality", JSONValue::integer(5)}},
         P{ImageFormat::jpg, 0, 0.05, 0.1}},
        {{{"format", JSONValue("jpeg")}, {"display", JSONValue::integer(2)}, {"scale", JSONValue(7.0)},
          {"quality", JSONValue::integer(150)}},
         P{ImageFormat::png, 2, 1.0, 1.0}},
        // Wrong kinds count as absent.
        {{{"format", JSONValue(true)}, {"display", JSONValue("1")}, {"scale", JSONValue("0.5")}},
         P{ImageFormat::png, 0, 1.0, 0.8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CanonicalJSON::string(JSONValue(c.params)));
        EXPECT_EQ(Methods::screenShotParams(request("screen.shot", c.params)), c.expected);
    }
}

// The helper on its own writes the monitor it is asked for in either format, colours in their
// places: PNG exactly, JPEG within the codec's rounding on these flat areas.
TEST_F(ScreenMethodsTest, HelperWritesEitherFormatWithTheMonitorsColours) {
    const std::string tool = Methods::screenCaptureToolPath();
    const auto near = [](QRgb actual, std::uint32_t expected, int tolerance) {
        return std::abs(qRed(actual) - qRed(expected)) <= tolerance &&
               std::abs(qGreen(actual) - qGreen(expected)) <= tolerance &&
               std::abs(qBlue(actual) - qBlue(expected)) <= tolerance;
    };
    for (const char* format : {"png", "jpg"}) {
        SCOPED_TRACE(format);
        const fs::path target = temp_.path() / (std::string("out.") + format);
        // Display 2: the first monitor after the primary, LEFT.
        CommandResult result =
            Shell::run(tool, {"-t", format, "-D", "2", target.string()}, std::nullopt, std::nullopt, std::nullopt, 30);
        ASSERT_EQ(result.status, 0) << result.stderr;
        const std::string bytes = testing::fileText(target);
        fs::remove(target);
        EXPECT_EQ(formatOf(bytes), std::string(format) == "png" ? "png" : "jpeg");
        const QImage image = decode(bytes);
        if (std::string(format) == "png") {
            expectArea(image, kLeft, 1.0);
            continue;
        }
        ASSERT_EQ(image.size(), QSize(kLeft.width, kScreenHeight));
        EXPECT_TRUE(near(image.pixel(kLeft.width / 2, kScreenHeight / 2), kLeft.colour, 4))
            << std::hex << image.pixel(kLeft.width / 2, kScreenHeight / 2);
        EXPECT_TRUE(near(image.pixel(kMarkerSize / 2, kMarkerSize / 2), kMarker, 4));
    }
}

// Every pixel of a busy picture comes back in its place: the helper fetches the rows from the
// server band by band while it compresses, so a band put at the wrong rows would show here.
TEST_F(ScreenMethodsTest, HelperWritesEveryPixelOfABusyPicture) {
    std::vector<std::uint32_t> picture(static_cast<std::size_t>(kLeft.width) * kScreenHeight);
    std::uint32_t seed = 5;
    for (auto& pixel : picture) pixel = (seed = seed * 1664525u + 1013904223u) >> 8;
    ASSERT_TRUE(server_->paint(picture, kLeft.x, 0, kLeft.width, kScreenHeight));
    const fs::path target = temp_.path() / "busy.png";
    CommandResult result = Shell::run(Methods::screenCaptureToolPath(), {"-D", "2", target.string()}, std::nullopt,
                                      std::nullopt, std::nullopt, 30);
    const std::string bytes = testing::fileText(target);
    fs::remove(target);
    // Back to the flat picture the other tests expect.
    server_->fill(kLeft.x, 0, kLeft.width, kScreenHeight, kLeft.colour);
    server_->fill(kLeft.x, 0, kMarkerSize, kMarkerSize, kMarker);

    ASSERT_EQ(result.status, 0) << result.stderr;
    const QImage image = decode(bytes).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(image.size(), QSize(kLeft.width, kScreenHeight));
    for (int y = 0; y < kScreenHeight; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < kLeft.width; ++x) {
            ASSERT_EQ(row[x] & 0xFFFFFF, picture[static_cast<std::size_t>(y) * kLeft.width + x])
                << "pixel " << x << "," << y;
        }
    }
}

// The helper on its own: a one-line complaint and a non-zero status for every misuse.
TEST_F(ScreenMethodsTest, HelperRejectsMisuseWithOneLine) {
    std::string tool = Methods::screenCaptureToolPath();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    std::string target = (temp_.path() / "out.png").string();
    const std::vector<Case> cases = {
        {{"-t", "gif", target}, 2, "quillory-screencapture: unsupported format gif (png or jpg)"},
        {{"-D", "0", target}, 2, "quillory-screencapture: bad display number 0"},
        {{"-q", target}, 2, "quillory-screencapture: unknown option -q"},
        {{"-x"}, 2, "quillory-screencapture: usage: quillory-screencapture [-x] [-t png|jpg] [-D display] file"},
        {{"-D", "9", target}, 1, "quillory-screencapture: no display 9 (there are 3)"},
        {{"/nonexistent/folder/out.png"}, 1,
         "quillory-screencapture: cannot write /nonexistent/folder/out.png: No such file or directory"},
    };
    for (const Case& c : cases) {
        CommandResult result = Shell::run(tool, c.arguments, std::nullopt, std::nullopt, std::nullopt, 30);
        EXPECT_EQ(result.status, c.status) << c.message;
        EXPECT_EQ(result.stderr, c.message + "\n");
    }
    EXPECT_TRUE(temp_.empty());
    unsetenv("DISPLAY");
    CommandResult result = Shell::run(tool, {target}, std::nullopt, std::nullopt, std::nullopt, 30);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.stderr, "quillory-screencapture: cannot open display (DISPLAY is not set)\n");
}

}  // namespace
}  // namespace quillory
