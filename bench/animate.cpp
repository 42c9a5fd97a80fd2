// orvalis-bench animate [--seconds N] [--still] [--stamp]: keeps the X screen
// changing (moving bars over a gradient and a text-like pattern) so that
// frames differ, for the chain benchmark; with --still, draws the first
// picture once and leaves the screen alone. With --stamp, each picture carries
// the steady clock's reading in its top band, which the reference viewer's
// video mode reads back for the latency from screen to viewer.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "registry.h"
#include "viewer/clock_stamp.h"

namespace {

int runAnimate(int argc, char** argv) {
  double seconds = 60;
  bool still = false;
  bool stamp = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stamp") == 0) stamp = true;
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--still") == 0) still = true;
  }

  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  GC gc = XCreateGC(display, root, 0, nullptr);

  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  XFreeGC(display, gc);
  XCloseDisplay(display);
  return 0;
}

const bool registered = bench::registerBench("animate", runAnimate);

}  // namespace
