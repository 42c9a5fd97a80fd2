// The live desktop tests, plus two helpers that the test scripts run in the
// same program:
//   --cursor-probe     reads "X Y" lines, places the cursor at each and
//                      answers "moved X Y", so that a script can read the
//                      pointer back from outside;
//   --time-capture N   times N captures of the whole screen, and N frames
//                      (capture, scaling and JPEG), and prints the medians.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "desktop/frame.h"
#include "platform/windows/dpi_awareness.h"
#include "platform/windows/windows_input.h"
#include "platform/windows/windows_screen.h"

namespace {

int cursorProbe() {
  // Wine keeps its own note of the cursor's place and skips a move to where
  // the note says it is; the note goes stale when the X pointer moves
  // outside Wine (another program, a server reset). Reading the place first
  // brings the note in line with the X pointer.
  POINT ignored{};
  GetCursorPos(&ignored);
  orvalis::WindowsInput sink;
  std::string line;
  while (std::getline(std::cin, line)) {
    int x = 0, y = 0;
    if (std::sscanf(line.c_str(), "%d %d", &x, &y) != 2) return 1;
    sink.setCursorPos(x, y);
    std::printf("moved %d %d\n", x, y);
    std::fflush(stdout);
  }
  return 0;
}

double medianMs(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

int timeCapture(int count) {
  using Clock = std::chrono::steady_clock;
  orvalis::WindowsScreen screen;
  orvalis::FrameEncoder encoder;
  const auto size = screen.size();
  if (!size || count < 1) return 1;
  std::vector<double> captures, frames;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const auto pixels = screen.capture(size->width, size->height);
    const auto copied = Clock::now();
    if (!pixels) return 1;
    const auto frame = encoder.bgra(*pixels, size->width, size->height);
    const auto encoded = Clock::now();
    if (!frame) return 1;
    captures.push_back(std::chrono::duration<double, std::milli>(copied - start).count());
    frames.push_back(std::chrono::duration<double, std::milli>(encoded - start).count());
  }
  std::printf("screen %lldx%lld: capture %.1f ms median, frame %.1f ms median, over %d\n",
              static_cast<long long>(size->width), static_cast<long long>(size->height), medianMs(captures),
              medianMs(frames), count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  orvalis::platform::makeDpiAware();
  if (argc >= 2 && std::strcmp(argv[1], "--cursor-probe") == 0) return cursorProbe();
  if (argc >= 3 && std::strcmp(argv[1], "--time-capture") == 0) return timeCapture(std::atoi(argv[2]));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
