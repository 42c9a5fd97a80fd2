// orvalis-bench frame [--picture-out FILE]: the time (wall clock and processor)
// of one frame from a captured screen (sample, JPEG) at common screen sizes, and of the
// whole Frame on the X display when DISPLAY names one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "desktop/frame.h"
#include "desktop_picture.h"
#include "platform/x11/x11_desktop.h"
#include "registry.h"

// Last: Xlib defines macros (Status among them) that would clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int kRounds = 40;

double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Medians {
  double ms = 0;     // wall-clock time
  double cpuMs = 0;  // this thread's processor time
};

template <class F>
Medians medians(F&& run) {
  std::vector<double> times, cpu;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double startCpu = threadCpuMs();
    run();
    cpu.push_back(threadCpuMs() - startCpu);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + kRounds / 2, times.end());
  std::nth_element(cpu.begin(), cpu.begin() + kRounds / 2, cpu.end());
  return {times[kRounds / 2], cpu[kRounds / 2]};
}

template <class F>
double medianMs(F&& run) {
  return medians(run).ms;
}

bool writePpm(const std::string& path, const orvalis::Image& image) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::fprintf(file, "P6\n%lld %lld\n255\n", static_cast<long long>(image.width), static_cast<long long>(image.height));
  std::vector<std::uint8_t> rgb;
  rgb.reserve(static_cast<std::size_t>(image.width * image.height * 3));
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) rgb.insert(rgb.end(), &image.pixels[i], &image.pixels[i + 3]);
  const bool ok = std::fwrite(rgb.data(), 1, rgb.size(), file) == rgb.size();
  return std::fclose(file) == 0 && ok;
}

// Shows the picture in a window over the whole screen while the captures run.
class PictureWindow {
 public:
  PictureWindow() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    const int screen = DefaultScreen(display_);
    width_ = DisplayWidth(display_, screen), height_ = DisplayHeight(display_, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, width_, height_, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XSelectInput(display_, window_, ExposureMask);
    XMapRaised(display_, window_);
    XEvent event;
    do XNextEvent(display_, &event);
    while (event.type != Expose);
    auto picture = bench::desktopPicture(width_, height_);
    XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap, 0,
                                 reinterpret_cast<char*>(picture.data()), width_, height_, 32, width_ * 4);
    if (image != nullptr) {
      XPutImage(display_, window_, DefaultGC(display_, screen), image, 0, 0, 0, 0, width_, height_);
      image->data = nullptr;
      XDestroyImage(image);
    }
    XSync(display_, False);
  }
  ~PictureWindow() {
    if (display_ == nullptr) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  bool shown() const { return display_ != nullptr; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  Display* display_;
  Window window_ = 0;
  int width_ = 0, height_ = 0;
};

int runFrame(int argc, char** argv) {
  std::string pictureOut;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--picture-out" && i + 1 < argc) {
      pictureOut = argv[++i];
    } else {
      std::fprintf(stderr, "usage: orvalis-bench frame [--picture-out FILE]\n");
      return 2;
    }
  }

  orvalis::FrameEncoder encoder;
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{2560, 1440}, std::pair{3840, 2160}}) {
    const auto picture = bench::desktopPicture(w, h);
    std::size_t bytes = 0;
    bool ok = true;
    const Medians m = medians([&] {
      auto frame = encoder.bgra(picture, w, h);
      ok = ok && frame.has_value();
      bytes = frame ? frame->size() : 0;
    });
    if (!ok) {
      std::fprintf(stderr, "frame %dx%d failed\n", w, h);
      return 1;
    }
    const auto out = orvalis::frameSize(w, h);
    std::printf("frame %dx%d -> %lldx%lld median_ms=%.2f median_cpu_ms=%.2f bytes=%zu\n", w, h,
                static_cast<long long>(out.width), static_cast<long long>(out.height), m.ms, m.cpuMs, bytes);
    if (w == 1920 && !pictureOut.empty()) {
      if (!encoder.scale(picture, w, h) || !writePpm(pictureOut, encoder.image())) {
        std::fprintf(stderr, "cannot write %s\n", pictureOut.c_str());
        return 1;
      }
    }
  }

  if (std::getenv("DISPLAY") == nullptr) return 0;
  PictureWindow window;
  if (!window.shown()) {
    std::fprintf(stderr, "capture: cannot open the display\n");
    return 1;
  }
  // Every frame captured, as for a moving screen; then the still screen, whose
  // frames after the first come back without a capture.
  for (bool damage : {false, true}) {
    auto desktop = orvalis::makeDesktop({.display = {}, .sharedMemory = true, .damage = damage});
    bool ok = desktop->Frame().has_value();
    const double ms = medianMs([&] { ok = ok && desktop->Frame().has_value(); });
    const char* name = damage ? "capture-unchanged" : "capture";
    if (!ok) {
      std::fprintf(stderr, "%s %dx%d failed\n", name, window.width(), window.height());
      return 1;
    }
    std::printf("%s %dx%d median_ms=%.*f\n", name, window.width(), window.height(), damage ? 3 : 2, ms);
    desktop->Close();
  }
  return 0;
}

const bool registered = bench::registerBench("frame", runFrame);

}  // namespace
