// soak [N] [--relay URL] [--stun HOST] [--frames F]: N whole sessions one after
// another in one process, the host's side and a viewer's over the real peer
// link: the host's Accept through the relay at URL (without --relay, its
// connect over an in-memory relay room), the handshake, F acknowledged frames,
// and the viewer leaving. Prints what the process holds before and after:
//   soak sessions=N fds_before=A fds_after=B threads_before=C threads_after=D rss_kb_before=E rss_kb_after=F
// "Before" is taken after the start-up warm-up and one first session, so that
// what a process sets up once (plugin registry, system clock thread, DTLS
// certificate, allocator arenas) is not counted; both figures are taken once
// the streaming threads of the last session have ended. scripts/bench-soak.sh
// runs it in a network namespace with the local relay and STUN server.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "../tests/support/process_resources.h"
#include "../tests/support/relay_room.h"
#include "core/guard.h"
#include "core/random.h"
#include "core/task.h"
#include "link/frame_assembler.h"
#include "link/peer_connection.h"
#include "link/peer_warmup.h"
#include "link/route.h"
#include "rendezvous/signal.h"
#include "link/viewer_link.h"
#include "session/session.h"
#include "platform/linux/malloc_arenas.h"
#include "registry.h"

namespace {

using namespace std::chrono_literals;
using orvalis::testing::ProcessResources;

struct Settings {
  int sessions = 500;
  int frames = 3;
  std::string relay;
  std::string stunHost;
};

// A desktop that hands out one fixed frame.
class FixedDesktop : public orvalis::Desktop {
 public:
  explicit FixedDesktop(orvalis::Bytes frame) : frame_(std::move(frame)) {}
  orvalis::Result<orvalis::Bytes> Frame() override { return frame_; }
  void Input(const orvalis::Event&) override {}
  void Release() override {}

 private:
  orvalis::Bytes frame_;
};

// The host's side up to the open link: through the relay as the program does,
// or over a memory room.
orvalis::Result<std::shared_ptr<orvalis::Link>> hostLink(const Settings& settings, const orvalis::Route& route,
                                               const orvalis::ScopePtr& scope, const orvalis::Bytes& key,
                                               orvalis::BoundedQueue<std::shared_ptr<orvalis::RelayConnection>>& viewerRelay) {
  if (settings.relay.empty()) {
    auto [hostEnd, viewerEnd] = orvalis::testing::RoomEnd::pair();
    viewerRelay.tryPush(viewerEnd);
    auto offer = orvalis::readSignal(scope, *hostEnd, key, "offer");
    if (!offer) return orvalis::fail(offer.error());
    auto link = route.connect(scope, *hostEnd, key, *offer);
    hostEnd->closeNow();
    return link;
  }
  return route.Accept(scope, key, [&](bool ready) {
    if (!ready) return;
    auto relay = route.socket(scope, key, "viewer");
    viewerRelay.tryPush(relay ? std::shared_ptr<orvalis::RelayConnection>(std::move(*relay)) : nullptr);
  });
}

// The viewer's side: dial, handshake, `frames` frames each acknowledged, leave.
orvalis::Status viewerSession(const Settings& settings, const orvalis::Route& route, const orvalis::ScopePtr& scope,
                         const orvalis::Bytes& key, orvalis::RelayConnection& relay) {
  auto options = orvalis::peerOptions(scope, route.STUN, route.STUNHost);
  if (!options) return orvalis::fail(options.error());
  auto dialed = orvalis::ViewerLink::Dial(scope, relay, key, *options, 10s);
  relay.closeNow();
  if (!dialed) return orvalis::fail(dialed.error());
  auto& viewer = **dialed;
  orvalis::ScopeExit leave([&] { viewer.Close(); });
  if (auto sent = viewer.Send({.Kind = "hello", .Name = "soak"}); !sent) return sent;
  if (auto welcome = viewer.receive(10s); !welcome) return orvalis::fail(welcome.error());
  if (auto sent = viewer.Send({.Kind = "saved"}); !sent) return sent;
  if (auto ready = viewer.receive(10s); !ready) return orvalis::fail(ready.error());
  orvalis::FrameAssembler assembler;
  for (int frame = 0; frame < settings.frames;) {
    auto message = viewer.receive(10s);
    if (!message) return orvalis::fail(message.error());
    auto added = assembler.add(*message);
    if (!added) return orvalis::fail(added.error());
    if (!*added) continue;
    ++frame;
    if (auto sent = viewer.Send({.Kind = "ack"}); !sent) return sent;
  }
  return {};
}

bool runSession(const Settings& settings, const orvalis::Route& route, const orvalis::Bytes& frame) {
  auto scope = orvalis::Scope::root()->childWithTimeout(60s);
  orvalis::Bytes key(32);
  if (!orvalis::randomBytes(key)) return false;
  orvalis::BoundedQueue<std::shared_ptr<orvalis::RelayConnection>> viewerRelay(1);
  orvalis::Status viewed = orvalis::fail("no viewer");
  orvalis::TaskGroup viewerTask;
  viewerTask.spawn([&] {
    auto relay = viewerRelay.pop(*scope);
    if (relay.end != orvalis::WaitEnd::item || !*relay.item) return;
    viewed = viewerSession(settings, route, scope, key, **relay.item);
  });

  orvalis::Status shared = orvalis::fail("no link");
  if (auto link = hostLink(settings, route, scope, key, viewerRelay)) {
    FixedDesktop desktop(frame);
    shared = orvalis::Share(**link, "soak", false, [](const std::string&, std::span<const std::uint8_t>) { return orvalis::Status{}; },
                            desktop);
  } else {
    shared = orvalis::fail(link.error());
  }
  viewerTask.waitAll();
  scope->cancel();
  if (!viewed || !shared) {
    std::fprintf(stderr, "soak: session failed: viewer %s, host %s\n", viewed ? "ok" : viewed.error().text.c_str(),
                 shared ? "ok" : shared.error().text.c_str());
    return false;
  }
  return true;
}

// The figures once the last session's streaming threads have ended: GLib is
// asked to end its idle pool threads, which it would otherwise keep for 15 s,
// and the lowest counts seen until they have stopped falling for a second.
ProcessResources settled() {
  g_thread_pool_stop_unused_threads();
  auto lowest = orvalis::testing::processResources();
  auto lastDrop = std::chrono::steady_clock::now();
  const auto until = lastDrop + 30s;
  while (std::chrono::steady_clock::now() - lastDrop < 1s && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    g_thread_pool_stop_unused_threads();
    const auto now = orvalis::testing::processResources();
    if (now.fds < lowest.fds || now.threads < lowest.threads) lastDrop = std::chrono::steady_clock::now();
    lowest.fds = std::min(lowest.fds, now.fds);
    lowest.threads = std::min(lowest.threads, now.threads);
    lowest.rssKb = now.rssKb;
  }
  return lowest;
}

int runSoak(int argc, char** argv) {
  // As orvalis-host does.
  orvalis::platform::limitMallocArenas();
  Settings settings;
  if (const char* url = std::getenv("ORVALIS_TEST_RELAY_URL")) settings.relay = url;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--relay" && i + 1 < argc) settings.relay = argv[++i];
    else if (arg == "--stun" && i + 1 < argc) settings.stunHost = argv[++i];
    else if (arg == "--frames" && i + 1 < argc) settings.frames = std::max(1, std::atoi(argv[++i]));
    else settings.sessions = std::max(1, std::atoi(arg.c_str()));
  }
  orvalis::Route route;
  route.URL = settings.relay;
  route.STUN = !settings.stunHost.empty();
  route.STUNHost = settings.stunHost;
  orvalis::Bytes frame(64 * 1024);
  if (!orvalis::randomBytes(frame)) return 1;
  std::fprintf(stderr, "soak: %d sessions, %s, %s, %d frames of %zu bytes each\n", settings.sessions,
               settings.relay.empty() ? "memory relay room" : settings.relay.c_str(),
               route.STUN ? ("STUN " + settings.stunHost).c_str() : "no STUN", settings.frames, frame.size());

  const auto start = orvalis::testing::processResources();
  orvalis::warmUpPeerLink();
  if (!runSession(settings, route, frame)) return 1;
  const auto before = settled();
  std::fprintf(stderr, "soak: at start fds=%zu threads=%zu rss_kb=%ld\n", start.fds, start.threads, start.rssKb);

  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < settings.sessions; ++i) {
    if (!runSession(settings, route, frame)) return 1;
    if ((i + 1) % 50 == 0) {
      const auto now = orvalis::testing::processResources();
      std::fprintf(stderr, "soak: %d sessions, fds=%zu threads=%zu rss_kb=%ld, %.0f ms a session\n", i + 1, now.fds,
                   now.threads, now.rssKb,
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count() /
                       (i + 1));
    }
  }
  const auto after = settled();
  std::printf("soak sessions=%d fds_before=%zu fds_after=%zu threads_before=%zu threads_after=%zu rss_kb_before=%ld "
              "rss_kb_after=%ld\n",
              settings.sessions, before.fds, after.fds, before.threads, after.threads, before.rssKb, after.rssKb);
  return 0;
}

const bool registered = bench::registerBench("soak", runSoak);

}  // namespace
