#include "tools/screencapture/capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include <QIODevice>
#include <QImageWriter>
#include <QSysInfo>

#include "app/platform/displays.h"
#include "tools/screencapture/png_writer.h"

// Xlib last: its macros (Bool, Status, None, ...) clash with Qt's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace quillory::Capture {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

struct ImageDestroyer {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImageHandle = std::unique_ptr<XImage, ImageDestroyer>;

// Xlib reports protocol errors (a refused shared-memory attach) through a global handler.
bool xErrorSeen = false;
int noteError(Display*, XErrorEvent*) {
    xErrorSeen = true;
    return 0;
}

struct Rect {
    int x, y;
    unsigned width, height;
};

// A shared-memory segment attached to both this process and the X server.
class SharedSegment {
public:
    SharedSegment(Display* display, XShmSegmentInfo& info) : display_(display), info_(info) {}
    ~SharedSegment() {
        if (attachedToServer_) {
            XShmDetach(display_, &info_);
            XSync(display_, False);
        }
        if (info_.shmaddr != reinterpret_cast<char*>(-1) && info_.shmaddr) shmdt(info_.shmaddr);
    }
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    bool attach(std::size_t size) {
        info_.shmaddr = nullptr;
        info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (info_.shmid < 0) return false;
        info_.shmaddr = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
        // Marked for removal at once: the segment then goes away with the last detach, even if
        // this process dies first.
        shmctl(info_.shmid, IPC_RMID, nullptr);
        if (info_.shmaddr == reinterpret_cast<char*>(-1)) return false;
        info_.readOnly = False;

        xErrorSeen = false;
        auto previous = XSetErrorHandler(noteError);
        Status status = XShmAttach(display_, &info_);
        XSync(display_, False);
        XSetErrorHandler(previous);
        attachedToServer_ = status && !xErrorSeen;
        return attachedToServer_;
    }

private:
    Display* display_;
    XShmSegmentInfo& info_;
    bool attachedToServer_ = false;
};

// One 32-bit pixel per word in the server's usual layout: QImage can read it as it is.
bool isPlainRGB32(const XImage& image) {
    return image.bits_per_pixel == 32 && image.red_mask == 0xff0000 && image.green_mask == 0xff00 &&
           image.blue_mask == 0xff && image.byte_order == LSBFirst &&
           QSysInfo::ByteOrder == QSysInfo::LittleEndian;
}

int shiftOf(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// Any other true-colour layout, pixel by pixel (slow, and rare on current servers).
QImage convertSlowly(XImage& image) {
    QImage out(image.width, image.height, QImage::Format_RGB32);
    const unsigned long masks[3] = {image.red_mask, image.green_mask, image.blue_mask};
    int shifts[3];
    unsigned long maxima[3];
    for (int c = 0; c < 3; ++c) {
        shifts[c] = shiftOf(masks[c]);
        maxima[c] = masks[c] >> shifts[c];
        if (maxima[c] == 0) maxima[c] = 1;
    }
    for (int y = 0; y < image.height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < image.width; ++x) {
            unsigned long pixel = XGetPixel(&image, x, y);
            int rgb[3];
            for (int c = 0; c < 3; ++c)
                rgb[c] = static_cast<int>(((pixel & masks[c]) >> shifts[c]) * 255 / maxima[c]);
            line[x] = qRgb(rgb[0], rgb[1], rgb[2]);
        }
    }
    return out;
}

QImage toQImage(XImage& image) {
    if (!isPlainRGB32(image)) return convertSlowly(image);
    QImage view(reinterpret_cast<const uchar*>(image.data), image.width, image.height,
                image.bytes_per_line, QImage::Format_RGB32);
    return view.copy();
}

// XShm: the server copies the pixels straight into our memory, about ten times faster than
// XGetImage's trip through the socket. Nothing when the server cannot share memory with us.
std::optional<QImage> grabShared(Display* display, const Rect& rect) {
    int screen = DefaultScreen(display);
    if (!XShmQueryExtension(display)) return std::nullopt;
    XShmSegmentInfo info{};
    ImageHandle image(XShmCreateImage(display, DefaultVisual(display, screen),
                                      static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap,
                                      nullptr, &info, rect.width, rect.height));
    if (!image) return std::nullopt;
    SharedSegment segment(display, info);
    if (!segment.attach(static_cast<std::size_t>(image->bytes_per_line) * image->height)) {
        image->data = nullptr;  // not XDestroyImage's to free
        return std::nullopt;
    }
    image->data = info.shmaddr;
    bool ok = XShmGetImage(display, DefaultRootWindow(display), image.get(), rect.x, rect.y, AllPlanes);
    std::optional<QImage> result;
    if (ok) result = toQImage(*image);
    image->data = nullptr;
    return result;
}

std::optional<QImage> grabPlain(Display* display, const Rect& rect) {
    ImageHandle image(XGetImage(display, DefaultRootWindow(display), rect.x, rect.y, rect.width,
                                rect.height, AllPlanes, ZPixmap));
    if (!image) return std::nullopt;
    return toQImage(*image);
}

// The monitor's area, clipped to the root window.
std::optional<Rect> areaOf(Display* display, const Displays::Monitor& monitor) {
    int screen = DefaultScreen(display);
    int right = std::min(monitor.x + monitor.width, DisplayWidth(display, screen));
    int bottom = std::min(monitor.y + monitor.height, DisplayHeight(display, screen));
    int left = std::max(monitor.x, 0);
    int top = std::max(monitor.y, 0);
    if (right <= left || bottom <= top) return std::nullopt;
    return Rect{left, top, static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top)};
}

}  // namespace

std::optional<Format> formatNamed(std::string_view name) {
    if (name == "png") return Format::png;
    if (name == "jpg") return Format::jpg;
    return std::nullopt;
}

std::variant<QImage, std::string> grab(int display) {
    std::unique_ptr<Display, DisplayCloser> connection(XOpenDisplay(nullptr));
    if (!connection) {
        const char* name = std::getenv("DISPLAY");
        return "cannot open display " + std::string(name && *name ? name : "(DISPLAY is not set)");
    }
    std::vector<Displays::Monitor> monitors = Displays::monitors(connection.get());
    if (display < 1 || static_cast<std::size_t>(display) > monitors.size())
        return "no display " + std::to_string(display) + " (there are " + std::to_string(monitors.size()) + ")";
    auto rect = areaOf(connection.get(), monitors[static_cast<std::size_t>(display) - 1]);
    if (!rect) return "display " + std::to_string(display) + " lies outside the screen";

    auto image = grabShared(connection.get(), *rect);
    if (!image) image = grabPlain(connection.get(), *rect);
    if (!image) return std::string("the X server gave no image");
    return *image;
}

bool encode(const QImage& image, Format format, QIODevice& device) {
    if (format == Format::png) return PNGWriter::write(image, device, PNGWriter::threadsFor(image));
    QImageWriter writer(&device, "jpg");
    return writer.write(image);
}

}  // namespace quillory::Capture
