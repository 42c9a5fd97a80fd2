#include "platform/x11/x11_screen.h"

#include "desktop/frame.h"
#include "platform/x11/x11_damage.h"

#include <cstring>
#include <utility>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace orvalis {

namespace {

// Only 32-bit pixels whose bytes in memory are blue, green, red, unused.
bool bgrxLayout(const XImage& image) {
  return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xFF0000 &&
         image.green_mask == 0xFF00 && image.blue_mask == 0xFF;
}

// One colour channel of a true-colour pixel value, brought to 8 bits.
struct Channel {
  unsigned long mask = 0;
  int shift = 0;
  unsigned long max = 0;
  explicit Channel(unsigned long m) : mask(m) {
    if (mask == 0) return;
    while (((mask >> shift) & 1) == 0) ++shift;
    max = mask >> shift;
  }
  std::uint8_t of(unsigned long pixel) const {
    if (max == 0) return 0;
    return static_cast<std::uint8_t>((((pixel & mask) >> shift) * 255 + max / 2) / max);
  }
};

}  // namespace

// A shared-memory image of one size on one display. The segment is marked for
// removal as soon as the server has attached it, so nothing outlives the process.
struct X11Screen::SharedImage {
  Display* display = nullptr;
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  bool attached = false;
  bool displayAlive = true;

  ~SharedImage() {
    if (attached && displayAlive) {
      XShmDetach(display, &info);
      XSync(display, False);
    }
    if (image != nullptr) {
      image->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(image);
    }
    if (info.shmaddr != nullptr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
    if (info.shmid >= 0 && !attached) shmctl(info.shmid, IPC_RMID, nullptr);
  }
};

struct X11Screen::PlainImage {
  XImage* image = nullptr;
  ~PlainImage() {
    if (image != nullptr) XDestroyImage(image);
  }
};

X11Screen::X11Screen(std::shared_ptr<X11Connection> connection, X11ScreenOptions options)
    : connection_(std::move(connection)), options_(options) {}

X11Screen::~X11Screen() = default;

Result<ScreenSize> X11Screen::size() {
  Display* display = connection_->display();
  if (display == nullptr) return fail(kCaptureError);
  Window root = 0;
  int x = 0, y = 0;
  unsigned int w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &w, &h, &border, &depth))
    return fail(kCaptureError);
  return ScreenSize{w, h};
}

bool X11Screen::unchanged() {
  if (!captured_ || !damage_) return false;
  Display* display = connection_->display();
  // A display opened afresh since the capture: its damage tells nothing.
  if (display == nullptr || generation_ != connection_->generation()) return false;
  return damage_->untouched();
}

Result<std::span<const std::uint8_t>> X11Screen::capture(std::int64_t w, std::int64_t h) {
  usedShm_ = false;
  captured_ = false;
  if (!screenSizeSupported(w, h)) return fail(kCaptureError);
  Display* display = connection_->display();
  if (display == nullptr) return fail(kCaptureError);
  if (generation_ != connection_->generation()) {
    // Whatever was made on a lost display is released without talking to it.
    if (shared_) shared_->displayAlive = false;
    if (damage_) damage_->forget();
    shared_.reset();
    plain_.reset();
    damage_.reset();
    shmRefused_ = false;
    generation_ = connection_->generation();
  }
  plain_.reset();
  ++captures_;
  if (options_.damage && !damage_) damage_ = std::make_unique<X11Damage>(display);
  // Emptied before the copy: drawing that races the copy counts as a change
  // for the next frame, never as none.
  if (damage_) damage_->clear();
  const Window root = DefaultRootWindow(display);
  const int screen = DefaultScreen(display);

  const bool shmOffered = options_.sharedMemory && !shmRefused_ && XShmQueryExtension(display) == True;
  if (shmOffered && shared_ && (shared_->image->width != w || shared_->image->height != h)) shared_.reset();
  if (shmOffered && !shared_) shared_ = makeShared(display, screen, w, h);

  if (shared_) {
    if (!XShmGetImage(display, root, shared_->image, 0, 0, AllPlanes)) return fail(kCaptureError);
    usedShm_ = true;
    return copied(view(*shared_->image, w, h));
  }

  plain_ = std::make_unique<PlainImage>();
  plain_->image = XGetImage(display, root, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes,
                            ZPixmap);
  if (plain_->image == nullptr) return fail(kCaptureError);
  return copied(view(*plain_->image, w, h));
}

Result<std::span<const std::uint8_t>> X11Screen::copied(Result<std::span<const std::uint8_t>> pixels) {
  captured_ = pixels.has_value();
  return pixels;
}

// A shared-memory image of w × h, or null when shared memory cannot be used
// here; then plain requests serve from now on.
std::unique_ptr<X11Screen::SharedImage> X11Screen::makeShared(Display* display, int screen, std::int64_t w,
                                                               std::int64_t h) {
  auto made = std::make_unique<SharedImage>();
  made->display = display;
  made->info.shmid = -1;
  made->image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                nullptr, &made->info, static_cast<unsigned>(w), static_cast<unsigned>(h));
  if (made->image != nullptr) {
    const auto bytes = static_cast<std::size_t>(made->image->bytes_per_line) * made->image->height;
    made->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  }
  if (made->info.shmid >= 0) made->info.shmaddr = static_cast<char*>(shmat(made->info.shmid, nullptr, 0));
  if (made->info.shmaddr == nullptr || made->info.shmaddr == reinterpret_cast<char*>(-1)) {
    shmRefused_ = true;
    return nullptr;
  }
  made->image->data = made->info.shmaddr;
  made->info.readOnly = False;
  connection_->syncFailed();  // start from a clean error count
  // A server that cannot reach our memory (another machine, another IPC
  // namespace) refuses the attachment with an error, which the handler absorbs.
  if (!XShmAttach(display, &made->info) || connection_->syncFailed()) {
    shmRefused_ = true;
    return nullptr;
  }
  made->attached = true;
  shmctl(made->info.shmid, IPC_RMID, nullptr);
  return made;
}

Result<std::span<const std::uint8_t>> X11Screen::view(XImage& image, std::int64_t w, std::int64_t h) {
  if (image.width != w || image.height != h) return fail(kCaptureError);
  const auto rowBytes = static_cast<std::size_t>(4 * w);
  const auto* data = reinterpret_cast<const std::uint8_t*>(image.data);
  const std::int64_t stride = image.bytes_per_line;
  if (bgrxLayout(image)) {
    // The usual case: handed on as it is, or without the padding of its rows.
    if (stride == 4 * w) return std::span<const std::uint8_t>(data, rowBytes * h);
    packed_.resize(rowBytes * h);
    for (std::int64_t y = 0; y < h; ++y) std::memcpy(packed_.data() + y * rowBytes, data + y * stride, rowBytes);
    return std::span<const std::uint8_t>(packed_);
  }
  // Any other true-colour layout (16-bit screens, other byte orders): pixel by
  // pixel, slow but rare.
  if (image.red_mask == 0 || image.green_mask == 0 || image.blue_mask == 0) return fail(kCaptureError);
  const Channel red(image.red_mask), green(image.green_mask), blue(image.blue_mask);
  packed_.resize(rowBytes * h);
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) {
      const unsigned long pixel = XGetPixel(&image, static_cast<int>(x), static_cast<int>(y));
      std::uint8_t* out = packed_.data() + y * rowBytes + 4 * x;
      out[0] = blue.of(pixel), out[1] = green.of(pixel), out[2] = red.of(pixel), out[3] = 0;
    }
  return std::span<const std::uint8_t>(packed_);
}

}  // namespace orvalis
