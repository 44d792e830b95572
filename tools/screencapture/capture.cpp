#include "tools/screencapture/capture.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "app/platform/displays.h"
#include "tools/screencapture/jpeg_writer.h"
#include "tools/screencapture/png_writer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace quillory::Capture {
namespace {

// PNG bands per compressing thread: with more bands than threads, the first bands compress while
// the server still copies the later ones (measured on 1920x1080: two per thread saved about a
// tenth of the helper's time, more saved nothing further).
constexpr unsigned kBandsPerThread = 2;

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
    explicit SharedSegment(Display* display) : display_(display) {}
    ~SharedSegment() {
        if (attachedToServer_) {
            XShmDetach(display_, &info_);
            XSync(display_, False);
        }
        if (info_.shmaddr != reinterpret_cast<char*>(-1) && info_.shmaddr) shmdt(info_.shmaddr);
    }
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    XShmSegmentInfo& info() { return info_; }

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
    XShmSegmentInfo info_{};
    bool attachedToServer_ = false;
};

}  // namespace

// Whatever holds the pixels of a grab. Members are destroyed in reverse order: the owners of the
// pixels before the connection that the segment needs to detach.
struct Grab::Held {
    std::unique_ptr<Display, DisplayCloser> connection;
    Rect rect{};
    std::unique_ptr<SharedSegment> segment;  // the pixels, with XShm
    ImageHandle sharedImage;                 // their layout there, while rows remain to fetch
    int fetchedRows = 0;
    bool fetchFailed = false;
    ImageHandle image;                       // the pixels, without XShm
    std::vector<std::uint32_t> converted;    // the pixels, from an unusual layout
    Pixels pixels;
};

namespace {

// One 32-bit pixel per word in the server's usual layout: the encoders read it as it is.
bool isPlainRGB32(const XImage& image) {
    const int nativeOrder = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
    return image.bits_per_pixel == 32 && image.red_mask == 0xff0000 && image.green_mask == 0xff00 &&
           image.blue_mask == 0xff && image.byte_order == nativeOrder;
}

int shiftOf(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// Any other true-colour layout, pixel by pixel into words 0x00RRGGBB (slow, and rare on current
// servers).
std::vector<std::uint32_t> convertSlowly(XImage& image) {
    std::vector<std::uint32_t> out(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
    const unsigned long masks[3] = {image.red_mask, image.green_mask, image.blue_mask};
    int shifts[3];
    unsigned long maxima[3];
    for (int c = 0; c < 3; ++c) {
        shifts[c] = shiftOf(masks[c]);
        maxima[c] = masks[c] >> shifts[c];
        if (maxima[c] == 0) maxima[c] = 1;
    }
    for (int y = 0; y < image.height; ++y) {
        std::uint32_t* line = out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width);
        for (int x = 0; x < image.width; ++x) {
            unsigned long pixel = XGetPixel(&image, x, y);
            std::uint32_t word = 0;
            for (int c = 0; c < 3; ++c)
                word = word << 8 | static_cast<std::uint32_t>(((pixel & masks[c]) >> shifts[c]) * 255 / maxima[c]);
            line[x] = word;
        }
    }
    return out;
}

// The image's pixels: its own words when they are in the plain layout, else a copy converted
// into `converted`.
Pixels pixelsOf(XImage& image, std::vector<std::uint32_t>& converted) {
    if (isPlainRGB32(image)) {
        return Pixels{reinterpret_cast<const unsigned char*>(image.data), image.width, image.height,
                      static_cast<std::size_t>(image.bytes_per_line)};
    }
    converted = convertSlowly(image);
    return Pixels{reinterpret_cast<const unsigned char*>(converted.data()), image.width, image.height,
                  static_cast<std::size_t>(image.width) * sizeof(std::uint32_t)};
}

// Has the server copy the monitor's rows up to endRow into the shared segment, after those it
// copied before.
bool fetchShared(Grab::Held& held, int endRow) {
    if (endRow <= held.fetchedRows) return true;
    XImage& image = *held.sharedImage;
    const int height = image.height;
    const std::size_t start = static_cast<std::size_t>(held.fetchedRows) * static_cast<std::size_t>(image.bytes_per_line);
    const std::size_t end = static_cast<std::size_t>(endRow) * static_cast<std::size_t>(image.bytes_per_line);
    char* const base = held.segment->info().shmaddr;
    // The request names the rows by their offset in the segment and their count.
    image.data = base + start;
    image.height = endRow - held.fetchedRows;
    Display* display = held.connection.get();
    const bool ok = XShmGetImage(display, DefaultRootWindow(display), &image, held.rect.x,
                                 held.rect.y + held.fetchedRows, AllPlanes);
    image.data = nullptr;  // the segment's, not XDestroyImage's to free
    image.height = height;
    if (!ok) return false;
    // The server filled these pages; map them here in one call instead of taking a fault per page
    // as the encoders reach them. Older kernels refuse, which only costs the faults.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t first = start / page * page;
    madvise(base + first, end - first, MADV_POPULATE_READ);
    held.fetchedRows = endRow;
    return true;
}

// XShm: the server copies the pixels straight into memory shared with us, about ten times faster
// than XGetImage's trip through the socket, and in bands as the encoder asks for them (see
// Grab::fetch). Here only the first row is fetched, to learn that the server can. False when the
// server cannot share memory with us.
bool grabShared(Grab::Held& held) {
    Display* display = held.connection.get();
    int screen = DefaultScreen(display);
    if (!XShmQueryExtension(display)) return false;
    auto segment = std::make_unique<SharedSegment>(display);
    ImageHandle image(XShmCreateImage(display, DefaultVisual(display, screen),
                                      static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap,
                                      nullptr, &segment->info(), held.rect.width, held.rect.height));
    if (!image) return false;
    if (!segment->attach(static_cast<std::size_t>(image->bytes_per_line) * image->height)) return false;
    held.segment = std::move(segment);
    held.sharedImage = std::move(image);
    if (!fetchShared(held, 1)) {
        held.sharedImage.reset();
        held.segment.reset();
        return false;
    }
    XImage& shared = *held.sharedImage;
    if (isPlainRGB32(shared)) {
        held.pixels = Pixels{reinterpret_cast<const unsigned char*>(held.segment->info().shmaddr), shared.width,
                             shared.height, static_cast<std::size_t>(shared.bytes_per_line)};
        return true;
    }
    // Another layout is converted whole, at once.
    if (!fetchShared(held, shared.height)) {
        held.sharedImage.reset();
        held.segment.reset();
        return false;
    }
    shared.data = held.segment->info().shmaddr;
    held.pixels = pixelsOf(shared, held.converted);
    shared.data = nullptr;
    held.sharedImage.reset();
    return true;
}

bool grabPlain(Grab::Held& held) {
    Display* display = held.connection.get();
    const Rect& rect = held.rect;
    ImageHandle image(XGetImage(display, DefaultRootWindow(display), rect.x, rect.y, rect.width,
                                rect.height, AllPlanes, ZPixmap));
    if (!image) return false;
    held.pixels = pixelsOf(*image, held.converted);
    held.image = std::move(image);
    return true;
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

Grab::Grab(std::unique_ptr<Held> held) : held_(std::move(held)) {}
Grab::Grab(Grab&&) noexcept = default;
Grab& Grab::operator=(Grab&&) noexcept = default;
Grab::~Grab() = default;

Pixels Grab::pixels() const {
    return held_ ? held_->pixels : Pixels{};
}

bool Grab::fetch(int endRow) {
    if (!held_ || !held_->sharedImage) return true;
    if (!held_->fetchFailed && fetchShared(*held_, std::min(endRow, held_->pixels.height))) return true;
    held_->fetchFailed = true;
    return false;
}

bool Grab::failed() const {
    return held_ && held_->fetchFailed;
}

std::variant<Grab, std::string> grab(int display) {
    auto held = std::make_unique<Grab::Held>();
    held->connection.reset(XOpenDisplay(nullptr));
    if (!held->connection) {
        const char* name = std::getenv("DISPLAY");
        return "cannot open display " + std::string(name && *name ? name : "(DISPLAY is not set)");
    }
    std::vector<Displays::Monitor> monitors = Displays::monitors(held->connection.get());
    if (display < 1 || static_cast<std::size_t>(display) > monitors.size())
        return "no display " + std::to_string(display) + " (there are " + std::to_string(monitors.size()) + ")";
    auto rect = areaOf(held->connection.get(), monitors[static_cast<std::size_t>(display) - 1]);
    if (!rect) return "display " + std::to_string(display) + " lies outside the screen";
    held->rect = *rect;

    if (!grabShared(*held) && !grabPlain(*held)) return std::string("the X server gave no image");
    return Grab(std::move(held));
}

bool encode(Grab& grab, Format format, const Sink& sink) {
    const Pixels pixels = grab.pixels();
    if (format == Format::jpg) return grab.fetch(pixels.height) && JPEGWriter::write(pixels, sink);
    return PNGWriter::write(pixels, sink, PNGWriter::threadsFor(pixels) * kBandsPerThread,
                            [&grab](int endRow) { return grab.fetch(endRow); });
}

}  // namespace quillory::Capture
