// orvalis-bench desktop-cpu [--seconds S] [--fps N] [--server-pid PID]: the
// desktop this login would use (Wayland or X11, as the host chooses), framed
// for S seconds at up to N frames a second: time to the first frame, frames
// taken from the platform, and the processor time per taken frame of this
// process (all threads), of the capture-to-JPEG path alone (the Frame calls
// that took a frame, and the threads beside the frame thread), and of the
// display server or compositor named by --server-pid.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/desktop.h"
#include "platform/linux/desktop_choice.h"
#include "platform/wayland/wayland_input.h"
#include "platform/wayland/wayland_screen.h"
#include "platform/x11/x11_input.h"
#include "platform/x11/x11_screen.h"
#include "process_cpu.h"
#include "registry.h"

namespace {

double processCpuSeconds(long pid) {
  if (pid <= 0) return 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 0; i < 13 && fields >> field; ++i)
    if (i >= 11) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int runDesktopCpu(int argc, char** argv) {
  double seconds = 10, fps = 20;
  long serverPid = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--seconds") seconds = std::stod(argv[i + 1]);
    else if (arg == "--fps") fps = std::stod(argv[i + 1]);
    else if (arg == "--server-pid") serverPid = std::stol(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: orvalis-bench desktop-cpu [--seconds S] [--fps N] [--server-pid PID]\n");
      return 2;
    }
  }
  const auto choice = orvalis::platform::chooseDesktop(orvalis::platform::sessionEnvironment());
  const bool wayland = choice.kind == orvalis::platform::DesktopKind::wayland;
  std::function<std::uint64_t()> captures;
  std::unique_ptr<orvalis::desktop> desktop;
  if (wayland) {
    auto session = std::make_shared<orvalis::WaylandSession>(orvalis::WaylandOptions{});
    auto screen = std::make_unique<orvalis::WaylandScreen>(session);
    captures = [counted = screen.get()] { return counted->captures(); };
    desktop = std::make_unique<orvalis::desktop>(std::move(screen), std::make_unique<orvalis::WaylandInput>(session));
  } else {
    auto connection = std::make_shared<orvalis::X11Connection>();
    auto screen = std::make_unique<orvalis::X11Screen>(connection);
    captures = [counted = screen.get()] { return counted->captures(); };
    desktop = std::make_unique<orvalis::desktop>(std::move(screen), std::make_unique<orvalis::X11Input>(connection));
  }
  const auto opened = std::chrono::steady_clock::now();
  if (!desktop->Frame()) {
    std::fprintf(stderr, "desktop-cpu: no first frame (%s)\n", choice.reason.c_str());
    return 1;
  }
  const double firstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opened).count();

  const auto period = std::chrono::duration<double>(1.0 / fps);
  const double ownStart = bench::processCpuSeconds(), serverStart = processCpuSeconds(serverPid);
  const std::uint64_t capturesStart = captures();
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  std::uint64_t frames = 0;
  double inTaken = 0, inStill = 0;
  const double threadStart = threadCpuSeconds();
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    const auto before = captures();
    const double callStart = threadCpuSeconds();
    const bool ok = static_cast<bool>(desktop->Frame());
    (captures() != before ? inTaken : inStill) += threadCpuSeconds() - callStart;
    if (!ok) {
      std::fprintf(stderr, "desktop-cpu: a frame failed\n");
      return 1;
    }
    ++frames;
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    std::this_thread::sleep_until(next);
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double own = bench::processCpuSeconds() - ownStart, server = processCpuSeconds(serverPid) - serverStart;
  const auto taken = captures() - capturesStart;
  // The path's own share: the frame thread inside Frame calls that took a
  // frame, and the process's other threads (PipeWire's, the X library's);
  // not the loop's own sleeping and waking, which the frames that a slow
  // compositor skips would otherwise be charged with.
  const double mainThread = threadCpuSeconds() - threadStart;
  const double pathCpu = inTaken + (own - mainThread);
  std::printf("desktop-cpu %s first_frame_ms=%.1f frames=%llu taken=%llu fps=%.1f own_cpu_ms_per_frame=%.2f "
              "own_cpu_percent=%.1f path_cpu_ms_per_frame=%.2f still_calls_ms=%.1f server_cpu_ms_per_frame=%.2f "
              "server_cpu_percent=%.1f\n",
              wayland ? "wayland" : "x11", firstMs, static_cast<unsigned long long>(frames),
              static_cast<unsigned long long>(taken), static_cast<double>(frames) / elapsed,
              taken ? 1000 * own / static_cast<double>(taken) : 0.0, 100 * own / elapsed,
              taken ? 1000 * pathCpu / static_cast<double>(taken) : 0.0, 1000 * inStill,
              taken ? 1000 * server / static_cast<double>(taken) : 0.0, 100 * server / elapsed);
  desktop->Close();
  return 0;
}

const bool registered = bench::registerBench("desktop-cpu", runDesktopCpu);

}  // namespace
