// orvalis-bench animate [--seconds N] [--still] [--stamp] [--photo] [--interval-ms MS]:
// keeps the X screen changing (moving bars over a gradient and a text-like
// pattern) so that frames differ, for the chain and peer benchmarks; with
// --still, draws the first picture once and leaves the screen alone; with
// --photo, scrolls a photo-like picture (smooth colours with grain) up by 8
// rows a step instead. A step every --interval-ms (33). With --stamp, each
// picture of bars carries the steady clock's reading in its top band, which
// the reference viewer's video mode reads back for the latency from screen to
// viewer.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "registry.h"
#include "viewer/clock_stamp.h"

namespace {

constexpr int kScrollRows = 8;

// A photo-like picture of width × (height + period) rows whose last `period`
// rows repeat its first ones, so that a scroll wraps without a seam.
std::vector<std::uint32_t> photo(int width, int height, int period) {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(width) * (height + period));
  std::uint32_t seed = 4242;
  for (int y = 0; y < period; ++y)
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / period * 2 * M_PI;
      const int grain = static_cast<int>((seed = seed * 1664525u + 1013904223u) >> 27) - 16;
      auto channel = [&](double value) {
        const int c = static_cast<int>(value) + grain;
        return static_cast<std::uint32_t>(c < 0 ? 0 : c > 255 ? 255 : c);
      };
      const std::uint32_t r = channel(128 + 90 * std::sin(v + 3 * u));
      const std::uint32_t g = channel(110 + 80 * std::cos(2 * v - 2 * u));
      const std::uint32_t b = channel(100 + 70 * std::sin(3 * u + std::sin(v) * 2));
      px[static_cast<std::size_t>(y) * width + x] = r << 16 | g << 8 | b;
    }
  for (int y = period; y < height + period; ++y)
    std::memcpy(&px[static_cast<std::size_t>(y) * width], &px[static_cast<std::size_t>(y % period) * width],
                static_cast<std::size_t>(width) * 4);
  return px;
}

int scrollPhoto(Display* display, Window root, GC gc, int width, int height,
                std::chrono::steady_clock::time_point end, std::chrono::milliseconds interval) {
  const int period = height / kScrollRows * kScrollRows;
  auto pixels = photo(width, height, period);
  const int screen = DefaultScreen(display);
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(width),
                               static_cast<unsigned>(height + period), 32, width * 4);
  if (image == nullptr) return 1;
  for (int frame = 0; std::chrono::steady_clock::now() < end; ++frame) {
    XPutImage(display, root, gc, image, 0, (frame * kScrollRows) % period, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    XSync(display, False);
    std::this_thread::sleep_for(interval);
  }
  image->data = nullptr;  // the vector's
  XDestroyImage(image);
  return 0;
}

int runAnimate(int argc, char** argv) {
  double seconds = 60;
  bool still = false, scrolling = false, stamp = false;
  std::chrono::milliseconds interval{33};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stamp") == 0) stamp = true;
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--still") == 0) still = true;
    if (std::strcmp(argv[i], "--photo") == 0) scrolling = true;
    if (std::strcmp(argv[i], "--interval-ms") == 0 && i + 1 < argc) interval = std::chrono::milliseconds(std::atoi(argv[i + 1]));
  }

  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  GC gc = XCreateGC(display, root, 0, nullptr);

  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  if (scrolling) {
    const int status = scrollPhoto(display, root, gc, width, height, end, interval);
    XFreeGC(display, gc);
    XCloseDisplay(display);
    return status;
  }
  for (int frame = 0; std::chrono::steady_clock::now() < end; ++frame) {
    for (int y = 0; y < height; y += 8) {
      XSetForeground(display, gc, static_cast<unsigned long>(((y + frame * 4) % 256) << 8 | (y % 256)));
      XFillRectangle(display, root, gc, 0, y, static_cast<unsigned>(width), 8);
    }
    XSetForeground(display, gc, 0xFFFFFF);
    for (int row = 0; row < 30; ++row)
      for (int col = 0; col < 60; ++col)
        if ((row * 7 + col * 13 + frame) % 5 != 0)
          XFillRectangle(display, root, gc, 40 + col * 14, 40 + row * 18, 9, 12);
    XSetForeground(display, gc, 0xFF3030);
    XFillRectangle(display, root, gc, (frame * 17) % width, height / 2, 200, 150);
    if (stamp) {
      namespace v = orvalis::viewer;
      const auto ms = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now().time_since_epoch())
                                                     .count());
      const int bandHeight = height / v::kStampRows;
      for (int block = 0; block < v::kStampBlocks; ++block) {
        XSetForeground(display, gc, v::stampBlockWhite(ms, block) ? 0xFFFFFF : 0x000000);
        const int left = block * width / v::kStampColumns, right = (block + 1) * width / v::kStampColumns;
        XFillRectangle(display, root, gc, left, 0, static_cast<unsigned>(right - left), static_cast<unsigned>(bandHeight));
      }
    }
    XFlush(display);
    if (still) {
      XSync(display, False);
      std::this_thread::sleep_until(end);
      break;
    }
    std::this_thread::sleep_for(interval);
  }
  XFreeGC(display, gc);
  XCloseDisplay(display);
  return 0;
}

const bool registered = bench::registerBench("animate", runAnimate);

}  // namespace
