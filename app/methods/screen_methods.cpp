#include "app/methods/screen_methods.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QDBusConnection>
#include <QImageReader>
#include <QImageWriter>
#include <QString>
#include <QUuid>

#include "app/methods/shell.h"
#include "app/platform/desktop_session.h"
#include "app/text/strings.h"
#include "core/base64url.h"
#include "core/json_value.h"

namespace quillory::Methods {
namespace {

constexpr double kMinScale = 0.05;
constexpr double kMaxScale = 1.0;
constexpr double kMinQuality = 0.1;
constexpr double kMaxQuality = 1.0;
// Below this a scale counts as a real reduction; above, the capture goes out at full size.
constexpr double kFullScaleThreshold = 0.999;
// zlib level for the PNGs made here, as in the helper: lossless either way, and screens full of
// photographs hardly shrink at higher levels while taking several times longer.
constexpr int kPNGCompressionLevel = 1;

// Qt's PNG writer takes the zlib level on a 0 ... 100 scale (level = value * 9 / 91).
int pngCompressionOption(int zlibLevel) {
    return (zlibLevel * 91 + 8) / 9;
}

std::string_view extension(ImageFormat format) {
    return format == ImageFormat::jpg ? "jpg" : "png";
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::optional<std::string> encode(const QImage& image, ImageFormat format, double quality) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format == ImageFormat::jpg ? "jpg" : "png");
    if (format == ImageFormat::jpg)
        writer.setQuality(static_cast<int>(std::lround(quality * 100)));
    else
        writer.setCompression(pngCompressionOption(kPNGCompressionLevel));
    if (!writer.write(image) || bytes.isEmpty()) return std::nullopt;
    return bytes.toStdString();
}

// A folder only the user can read, holding the one capture file, removed with everything in it
// when the request ends, on every path.
class PrivateFolder {
public:
    static std::optional<PrivateFolder> make(const std::filesystem::path& root) {
        std::string pattern = (root / "quillory-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return std::nullopt;  // mkdtemp makes it 0700
        return PrivateFolder(pattern);
    }
    PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    ~PrivateFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// The whole file, read into a string sized from the file's size: a capture is megabytes, and
// reading it byte by byte through a stream took several times as long as the reads.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    const std::size_t expected = ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    // A byte more than expected, so that the read that fills the size also sees the end.
    std::string bytes(expected + 1, '\0');
    std::size_t filled = 0;
    ssize_t got = 0;
    do {
        if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
        got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got > 0) filled += static_cast<std::size_t>(got);
    } while (got > 0 || (got < 0 && errno == EINTR));
    ::close(fd);
    if (got < 0) return std::nullopt;
    bytes.resize(filled);
    return bytes;
}

QByteArray asByteArray(const std::string& bytes) {
    // A view: the string outlives every use of the array.
    return QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The dimensions of a whole PNG from its header, without decoding its pixels: a full-size PNG goes
// out as the helper wrote it. The file must also end in its closing IEND chunk, so one cut short
// (a helper stopped in the middle of writing) is refused rather than sent.
std::optional<QSize> completePNGSize(const std::string& bytes) {
    static constexpr std::string_view kClosingChunk{"\0\0\0\0IEND\xAE\x42\x60\x82", 12};
    if (bytes.size() < kClosingChunk.size() || !std::string_view(bytes).ends_with(kClosingChunk)) {
        return std::nullopt;
    }
    QByteArray data = asByteArray(bytes);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    QSize size = reader.size();
    if (!reader.canRead() || !size.isValid() || size.isEmpty()) return std::nullopt;
    return size;
}

RPCOutbound eio(const RPCRequest& request, std::string message) {
    return RPCOutbound::fail(request.id, RPCErrorCode::eio, std::move(message));
}

JSONValue shotResponse(const EncodedImage& image) {
    return JSONValue(JSONValue::Object{
        {"width", JSONValue::integer(image.width)},
        {"height", JSONValue::integer(image.height)},
        {"bytes", JSONValue::integer(static_cast<std::int64_t>(image.bytes.size()))},
    });
}

bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && access(path.c_str(), X_OK) == 0;
}

std::filesystem::path executableFolder() {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path();
}

// The display's number as people count (from 1); no overflow for the largest index.
std::string displayNumber(std::int64_t index) { return std::to_string(static_cast<std::uint64_t>(index) + 1); }

// Sends the image in pieces and answers with its size.
RPCOutbound sendImage(const RPCRequest& request, const EncodedImage& image, const Emit& send) {
    emitImagePieces(request.id, image.bytes, send);
    return RPCOutbound::response(request.id, shotResponse(image));
}

// The display asked for, cut from the portal's picture of the whole desktop, then scaled and
// encoded as under X11.
RPCOutbound portalShot(const RPCRequest& request, const Emit& send, const ScreenContext& context) {
    const ScreenShotParams params = screenShotParams(request);
    PortalScreenshot::Result taken = context.portalCapture();
    switch (taken.outcome) {
    case PortalScreenshot::Outcome::captured:
        break;
    case PortalScreenshot::Outcome::refused:
        if (context.showScreenGuidanceOnce) context.showScreenGuidanceOnce();
        return eio(request, Strings::shared().s("perm.screen.refused.rpc"));
    case PortalScreenshot::Outcome::noPortal:
        return eio(request, Strings::shared().s("perm.screen.portal.rpc"));
    case PortalScreenshot::Outcome::failed:
        return eio(request, taken.detail);
    }

    const std::vector<Displays::Monitor> monitors =
        context.displays ? context.displays().value_or(std::vector<Displays::Monitor>{}) : std::vector<Displays::Monitor>{};
    const auto area = displayArea(taken.image.size(), monitors, static_cast<std::size_t>(params.display));
    if (!area) {
        const std::size_t count = std::max<std::size_t>(monitors.size(), 1);
        return eio(request, "no display " + displayNumber(params.display) + " (there " +
                                (count == 1 ? "is 1)" : "are " + std::to_string(count) + ")"));
    }
    const QImage image = taken.image.copy(*area);
    std::optional<EncodedImage> encoded;
    if (params.scale < kFullScaleThreshold) {
        encoded = resize(image, params.scale, params.format, params.quality);
    } else if (auto bytes = encode(image, params.format, params.quality)) {
        encoded = EncodedImage{std::move(*bytes), image.width(), image.height()};
    }
    if (!encoded) return eio(request, "the screenshot cannot be encoded");
    return sendImage(request, *encoded, send);
}

}  // namespace

std::optional<QRect> displayArea(QSize picture, const std::vector<Displays::Monitor>& monitors, std::size_t index) {
    const QRect whole(QPoint(0, 0), picture);
    if (monitors.empty()) return index == 0 ? std::optional<QRect>(whole) : std::nullopt;
    if (index >= monitors.size()) return std::nullopt;
    QRect bounds;
    for (const Displays::Monitor& m : monitors) bounds |= QRect(m.x, m.y, m.width, m.height);
    if (bounds.isEmpty()) return std::nullopt;
    // The desktop draws every monitor at one scale (the highest); the picture is the bounding
    // box at that scale.
    const double scaleX = static_cast<double>(picture.width()) / bounds.width();
    const double scaleY = static_cast<double>(picture.height()) / bounds.height();
    // A picture of another shape is not of these monitors: better no display than a wrong part.
    if (std::abs(scaleX - scaleY) * std::max(bounds.width(), bounds.height()) > 2) return std::nullopt;
    const Displays::Monitor& m = monitors[index];
    const QRect area(static_cast<int>(std::lround((m.x - bounds.x()) * scaleX)),
                     static_cast<int>(std::lround((m.y - bounds.y()) * scaleY)),
                     static_cast<int>(std::lround(m.width * scaleX)), static_cast<int>(std::lround(m.height * scaleY)));
    const QRect clipped = area & whole;
    if (clipped.isEmpty()) return std::nullopt;
    return clipped;
}

ScreenShotParams screenShotParams(const RPCRequest& request) {
    ScreenShotParams params;
    auto format = request.string("format");
    params.format = format && equalsIgnoringASCIICase(*format, "jpg") ? ImageFormat::jpg : ImageFormat::png;
    params.display = std::max<std::int64_t>(request.integer("display").value_or(0), 0);
    params.scale = std::clamp(request.number("scale").value_or(1.0), kMinScale, kMaxScale);
    params.quality = std::clamp(static_cast<double>(request.integer("quality").value_or(80)) / 100.0,
                                kMinQuality, kMaxQuality);
    return params;
}

std::optional<EncodedImage> resize(const QImage& image, double scale, ImageFormat format, double quality) {
    int width = std::max(1, static_cast<int>(image.width() * scale));
    int height = std::max(1, static_cast<int>(image.height() * scale));
    QImage scaled = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                        .convertToFormat(QImage::Format_RGBA8888);
    if (scaled.isNull()) return std::nullopt;
    auto bytes = encode(scaled, format, quality);
    if (!bytes) return std::nullopt;
    return EncodedImage{std::move(*bytes), scaled.width(), scaled.height()};
}

void emitImagePieces(const std::string& id, std::string_view bytes, const Emit& send) {
    for (std::size_t start = 0; start < bytes.size(); start += kScreenPieceBytes) {
        std::size_t size = std::min(kScreenPieceBytes, bytes.size() - start);
        auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data() + start);
        send(RPCOutbound::stream(id, JSONValue(JSONValue::Object{
                                         {"data", JSONValue(Base64URL::encodeStandard(data, size))},
                                     })));
    }
}

ScreenGuidance::ScreenGuidance(Post post, std::function<void()> alert)
    : post_(std::move(post)), state_(std::make_shared<State>(State{std::move(alert), false})) {}

void ScreenGuidance::showOnce() {
    post_([weak = std::weak_ptr<State>(state_)] {
        auto state = weak.lock();
        if (!state || state->shown) return;
        state->shown = true;
        if (state->alert) state->alert();
    });
}

std::string screenCaptureToolPath() {
    const std::filesystem::path folder = executableFolder();
    std::filesystem::path beside = folder / kCaptureToolName;
    if (isExecutableFile(beside)) return beside.string();
    // An installed Quillory's own helper comes before the build tree's, which may be stale.
    if (!folder.empty()) {
        const std::filesystem::path installed =
            (folder / kCaptureToolInstalledFolder / kCaptureToolName).lexically_normal();
        if (isExecutableFile(installed)) return installed.string();
    }
#ifdef QUILLORY_CAPTURE_TOOL_BUILD_PATH
    if (isExecutableFile(QUILLORY_CAPTURE_TOOL_BUILD_PATH)) return QUILLORY_CAPTURE_TOOL_BUILD_PATH;
#endif
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            auto colon = rest.find(':');
            std::string_view entry = rest.substr(0, colon);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            // An empty or relative entry would depend on the working directory: skip it.
            if (entry.empty() || entry.front() != '/') continue;
            std::filesystem::path candidate = std::filesystem::path(entry) / kCaptureToolName;
            if (isExecutableFile(candidate)) return candidate.string();
        }
    }
    return beside.string();
}

std::filesystem::path ScreenContext::defaultTemporaryRoot() {
    std::error_code error;
    auto root = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : root;
}

std::function<PortalScreenshot::Result()> ScreenContext::defaultPortalCapture() {
    if (DesktopSession::current() != DesktopSession::Kind::wayland) return {};
    return [] { return PortalScreenshot::capture(QDBusConnection::sessionBus()); };
}

RPCOutbound screenShot(const RPCRequest& request, const Emit& send, const ScreenContext& context) {
    if (context.portalCapture) return portalShot(request, send, context);
    if (context.captureAllowed && !context.captureAllowed()) {
        if (context.showScreenGuidanceOnce) context.showScreenGuidanceOnce();
        return eio(request, Strings::shared().s("perm.screen.rpc"));
    }
    ScreenShotParams params = screenShotParams(request);

    auto folder = PrivateFolder::make(context.temporaryRoot);
    if (!folder) return eio(request, "cannot make a temporary folder in " + context.temporaryRoot.string());
    std::string name = "quillory-" +
                       QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString() + "." +
                       std::string(extension(params.format));
    std::filesystem::path file = folder->path() / name;

    CommandResult result = Shell::run(
        context.captureTool,
        {"-x", "-t", std::string(extension(params.format)), "-D", displayNumber(params.display), file.string()},
        std::nullopt, std::nullopt, std::nullopt, kCaptureTimeoutSeconds);
    if (result.launchError) return eio(request, result.complaint());

    auto captured = readWholeFile(file);
    if (!captured || captured->empty())
        return eio(request, result.status != 0 ? result.complaint() : "screencapture produced nothing");

    if (params.scale >= kFullScaleThreshold && params.format == ImageFormat::png) {
        auto size = completePNGSize(*captured);
        if (!size) return eio(request, "the screenshot is not readable as an image");
        EncodedImage whole{std::move(*captured), size->width(), size->height()};
        emitImagePieces(request.id, whole.bytes, send);
        return RPCOutbound::response(request.id, shotResponse(whole));
    }

    QImage image = QImage::fromData(asByteArray(*captured));
    if (image.isNull()) return eio(request, "the screenshot is not readable as an image");
    std::optional<EncodedImage> changed;
    if (params.scale < kFullScaleThreshold) {
        changed = resize(image, params.scale, params.format, params.quality);
    } else if (params.format == ImageFormat::jpg) {
        if (auto bytes = encode(image, ImageFormat::jpg, params.quality))
            changed = EncodedImage{std::move(*bytes), image.width(), image.height()};
    }
    EncodedImage sent = changed ? std::move(*changed) : EncodedImage{std::move(*captured), image.width(), image.height()};

    emitImagePieces(request.id, sent.bytes, send);
    return RPCOutbound::response(request.id, shotResponse(sent));
}

RPCOutbound screenList(const RPCRequest& request,
                       const std::function<std::optional<std::vector<Displays::Monitor>>()>& list) {
    JSONValue::Array displays;
    auto monitors = list();
    if (monitors) {
        for (std::size_t i = 0; i < monitors->size(); ++i) {
            const Displays::Monitor& monitor = (*monitors)[i];
            displays.push_back(JSONValue(JSONValue::Object{
                {"id", JSONValue::integer(static_cast<std::int64_t>(i))},
                {"cgId", JSONValue::integer(monitor.outputId)},
                {"w", JSONValue::integer(monitor.width)},
                {"h", JSONValue::integer(monitor.height)},
                {"main", JSONValue(monitor.primary)},
                {"name", JSONValue(monitor.name)},
            }));
        }
    }
    return RPCOutbound::response(request.id, JSONValue(JSONValue::Object{{"displays", JSONValue(std::move(displays))}}));
}

}  // namespace quillory::Methods
