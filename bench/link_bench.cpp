// link [--connections N] [--seconds S] [--frame-bytes B]: the peer link in one
// process, host and viewer over an in-memory relay room. Prints the warm-up
// time, the time from a received offer to the open channel, and the latency of
// a stream of frames acknowledged at once by the viewer. Run it in a network
// namespace with a non-loopback interface (libnice gathers nothing on loopback):
//   unshare --net bash -c 'ip link set lo up; ip link add v0 type veth peer name v1;
//     ip addr add 10.99.0.1/24 dev v0; ip link set v0 up; ip link set v1 up;
//     orvalis-bench link'
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/support/relay_room.h"
#include "core/random.h"
#include "core/task.h"
#include "link/frame_assembler.h"
#include "link/peer_warmup.h"
#include "link/route.h"
#include "link/viewer_link.h"
#include "rendezvous/signal.h"
#include "session/session.h"
#include "process_cpu.h"
#include "registry.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the whole process, all threads, user and system.
double processCpuMs() { return bench::processCpuSeconds() * 1e3; }

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

// Hands out one fixed frame and notes when each was taken.
class StampingDesktop : public orvalis::Desktop {
 public:
  explicit StampingDesktop(orvalis::Bytes frame) : frame_(std::move(frame)) {}
  orvalis::Result<orvalis::Bytes> Frame() override {
    std::lock_guard lock(mutex_);
    taken_.push_back(Clock::now());
    return frame_;
  }
  void Input(const orvalis::Event&) override {}
  void Release() override {}
  Clock::time_point takenAt(std::size_t index) {
    std::lock_guard lock(mutex_);
    return index < taken_.size() ? taken_[index] : Clock::now();
  }

 private:
  orvalis::Bytes frame_;
  std::mutex mutex_;
  std::deque<Clock::time_point> taken_;
};

struct Connected {
  std::shared_ptr<orvalis::Link> host;
  std::shared_ptr<orvalis::ViewerLink> viewer;
  double offerToOpenMs = 0;
};

std::optional<Connected> connectOnce(const orvalis::ScopePtr& root) {
  orvalis::Bytes key(32, 7);
  auto [hostEnd, viewerEnd] = orvalis::testing::RoomEnd::pair();
  Connected out;
  orvalis::TaskGroup viewerTask;
  viewerTask.spawn([&, viewerEnd = viewerEnd] {
    auto dialed = orvalis::ViewerLink::Dial(root, *viewerEnd, key, {}, 10s);
    if (dialed) out.viewer = *dialed;
  });
  auto offer = orvalis::readSignal(root, *hostEnd, key, "offer");
  if (!offer) return std::nullopt;
  auto received = Clock::now();
  orvalis::Route route;
  route.STUN = false;
  auto link = route.connect(root, *hostEnd, key, *offer);
  out.offerToOpenMs = ms(Clock::now() - received);
  hostEnd->closeNow();
  viewerTask.waitAll();
  if (!link || !out.viewer) {
    std::fprintf(stderr, "link: connection failed: %s\n", link ? "viewer" : link.error().text.c_str());
    return std::nullopt;
  }
  out.host = *link;
  return out;
}

int runLink(int argc, char** argv) {
  int connections = 10;
  int seconds = 5;
  std::size_t frameBytes = 300'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--connections") == 0) connections = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--frame-bytes") == 0) frameBytes = std::clamp<std::size_t>(std::atol(argv[i + 1]), 1, orvalis::kMaxFrame);
  }
  auto root = orvalis::Scope::root();

  auto warmStart = Clock::now();
  orvalis::warmUpPeerLink();
  std::printf("link warm_up_ms=%.1f\n", ms(Clock::now() - warmStart));

  std::vector<double> openMs;
  for (int i = 0; i < connections; ++i) {
    auto connected = connectOnce(root);
    if (!connected) return 1;
    openMs.push_back(connected->offerToOpenMs);
    auto closeStart = Clock::now();
    connected->host->Close();
    double closeMs = ms(Clock::now() - closeStart);
    connected->viewer->Close();
    std::printf("link connection=%d offer_to_open_ms=%.1f host_close_ms=%.1f\n", i + 1, openMs.back(), closeMs);
  }
  std::printf("link offer_to_open p50_ms=%.1f max_ms=%.1f (%d connections)\n", percentile(openMs, 0.5),
              *std::max_element(openMs.begin(), openMs.end()), connections);

  auto connected = connectOnce(root);
  if (!connected) return 1;
  orvalis::Bytes frame(frameBytes);
  if (!orvalis::randomBytes(frame)) return 1;
  StampingDesktop desktop(frame);
  orvalis::TaskGroup hostTask;
  hostTask.spawn([&] {
    auto& link = *connected->host;
    (void)Share(link, "bench", false, [](const std::string&, std::span<const std::uint8_t>) { return orvalis::Status{}; },
                     desktop);
  });
  auto& viewer = *connected->viewer;
  (void)viewer.Send({.Kind = "hello", .Name = "bench"});
  (void)viewer.receive(5s);
  (void)viewer.Send({.Kind = "saved"});
  (void)viewer.receive(5s);

  orvalis::FrameAssembler assembler;
  std::vector<double> latencyMs;
  auto streamStart = Clock::now();
  const double cpuStart = processCpuMs();
  while (Clock::now() - streamStart < std::chrono::seconds(seconds)) {
    auto message = viewer.receive(5s);
    if (!message) break;
    auto added = assembler.add(*message);
    if (!added || !*added) continue;
    auto done = Clock::now();
    (void)viewer.Send({.Kind = "ack"});
    latencyMs.push_back(ms(done - desktop.takenAt(latencyMs.size())));
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - streamStart).count();
  const double cpuMs = processCpuMs() - cpuStart;
  viewer.Close();
  hostTask.waitAll();
  std::printf("link frames=%zu frame_bytes=%zu fps=%.1f p50_ms=%.1f p99_ms=%.1f max_ms=%.1f (capture to reassembled)\n",
              latencyMs.size(), frameBytes, static_cast<double>(latencyMs.size()) / elapsed,
              percentile(latencyMs, 0.5), percentile(latencyMs, 0.99),
              latencyMs.empty() ? 0 : *std::max_element(latencyMs.begin(), latencyMs.end()));
  std::printf("link stack=%s cpu_ms_per_frame=%.2f (both ends, one process)\n", ORVALIS_PEER_STACK_NAME,
              latencyMs.empty() ? 0 : cpuMs / static_cast<double>(latencyMs.size()));
  return 0;
}

const bool registered = bench::registerBench("link", runLink);

}  // namespace
