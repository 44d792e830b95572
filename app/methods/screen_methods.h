#pragma once
// The screen methods an agent calls: "screen.list" reports the displays, "screen.shot" captures
// one, optionally scales and re-encodes it, and streams the image back in Base64 pieces before a
// response with its size. Under X11 the capture helper (quillory-screencapture) takes the picture;
// in a Wayland session the desktop portal takes the whole desktop and the display is cut from it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>
#include <QRect>
#include <QSize>

#include "app/platform/displays.h"
#include "app/platform/portal_screenshot.h"
#include "app/methods/rpc_emit.h"
#include "core/rpc.h"

namespace quillory::Methods {

// Image bytes per stream message: small enough that each Base64 piece, sealed, fits one relay frame.
inline constexpr std::size_t kScreenPieceBytes = 98304;
// How long the capture helper may run.
inline constexpr double kCaptureTimeoutSeconds = 30;
// The helper's file name, installed beside the app.
inline constexpr std::string_view kCaptureToolName = "quillory-screencapture";
// The installed helper's folder, relative to the folder of the installed executable: a helper
// no user runs by hand stays off PATH.
inline constexpr std::string_view kCaptureToolInstalledFolder = "../libexec/quillory";

enum class ImageFormat { png, jpg };

// The parameters of "screen.shot", defaults filled in and bounds applied.
struct ScreenShotParams {
    ImageFormat format = ImageFormat::png;  // "jpg" in any case gives JPEG, anything else PNG
    std::int64_t display = 0;               // from 0, as in "screen.list"; below 0 counts as 0
    double scale = 1.0;                     // 0.05 ... 1
    double quality = 0.8;                   // JPEG quality factor, 0.1 ... 1

    friend bool operator==(const ScreenShotParams&, const ScreenShotParams&) = default;
};
ScreenShotParams screenShotParams(const RPCRequest& request);

struct EncodedImage {
    std::string bytes;
    int width = 0;
    int height = 0;

    friend bool operator==(const EncodedImage&, const EncodedImage&) = default;
};

// The image scaled by `scale` (each side at least 1 pixel) with smooth interpolation into 8-bit
// RGBA, encoded as JPEG at `quality` or as PNG. Nothing when the bitmap cannot be made or encoded.
std::optional<EncodedImage> resize(const QImage& image, double scale, ImageFormat format, double quality);

// Sends bytes as stream messages of at most kScreenPieceBytes each, in order, each body
// {"data": standard padded Base64 of the piece}. Nothing is sent for no bytes.
void emitImagePieces(const std::string& id, std::string_view bytes, const Emit& send);

// The explanation shown when a screenshot is refused for want of permission, at most once per
// run. showOnce() may be called from any thread: it hands the check to the user-interface thread
// through `post` and returns at once; there the first call shows `alert`, later ones do nothing.
// Work already posted does nothing once this object is gone.
class ScreenGuidance {
public:
    using Post = std::function<void(std::function<void()>)>;

    ScreenGuidance(Post post, std::function<void()> alert);

    void showOnce();
    // Whether the explanation has been shown; read it on the user-interface thread.
    bool shown() const { return state_->shown; }

private:
    struct State {
        std::function<void()> alert;
        bool shown = false;
    };
    Post post_;
    std::shared_ptr<State> state_;
};

// The part of a picture of the whole desktop that shows monitor `index` of `monitors`: the
// picture covers the monitors' bounding box, at whatever scale the desktop drew it. Without
// monitors the whole picture is display 0. Nothing for an index past the last.
std::optional<QRect> displayArea(QSize picture, const std::vector<Displays::Monitor>& monitors, std::size_t index);

// Where the capture helper is: beside this program's executable, else in the installed
// PREFIX/libexec/quillory (for PREFIX/bin/quillory), else where the build put it, else the first
// match on PATH. With none of them, the path beside the executable (so that the
// launch failure names where it was expected).
std::string screenCaptureToolPath();

// What "screen.shot" needs from its surroundings; the defaults are the real ones.
struct ScreenContext {
    std::string captureTool = screenCaptureToolPath();
    // True when the screen may be captured: here, when an X display can be opened.
    std::function<bool()> captureAllowed = Displays::captureAllowed;
    // Queues the one-time explanation (see ScreenGuidance) and returns at once; may be empty.
    std::function<void()> showScreenGuidanceOnce;
    // Each capture gets a folder of its own under this one, readable by the user alone.
    std::filesystem::path temporaryRoot = defaultTemporaryRoot();
    // In a Wayland session: takes the whole desktop through the desktop portal, and captureTool
    // and captureAllowed are not used. Empty under X11.
    std::function<PortalScreenshot::Result()> portalCapture = defaultPortalCapture();
    // The displays the portal's picture is cut into (through XWayland when there is one).
    std::function<std::optional<std::vector<Displays::Monitor>>()> displays = Displays::list;

    static std::filesystem::path defaultTemporaryRoot();
    // The portal on the session bus in a Wayland session, nothing otherwise.
    static std::function<PortalScreenshot::Result()> defaultPortalCapture();
};

// "screen.shot": stream messages with the image through send (on the calling thread), then
// {"width","height","bytes"} of the image sent. Blocks while the helper runs.
RPCOutbound screenShot(const RPCRequest& request, const Emit& send, const ScreenContext& context);

// "screen.list": {"displays": [{"id","cgId","w","h","main","name"}, ...]}, the main display
// first; an empty list when no display can be opened. Never fails.
RPCOutbound screenList(const RPCRequest& request,
                       const std::function<std::optional<std::vector<Displays::Monitor>>()>& displays = Displays::list);

}  // namespace quillory::Methods
