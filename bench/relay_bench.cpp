// orvalis-bench relay [URL] [--rounds N]: opens host and viewer connections
// through a running relay and exchanges a sealed offer and answer, printing
// the opening time of a relay connection and the time of one exchange.
// URL defaults to ORVALIS_TEST_RELAY_URL, then to the built-in relay.
// orvalis-bench relay --idle N [--relay PATH]: the relay's memory with N idle
// rooms (relay_idle.cpp).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/random.h"
#include "link/route.h"
#include "rendezvous/signal.h"
#include "registry.h"
#include "relay_idle.h"

namespace {

using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> samples) {
  if (samples.empty()) return;
  std::ranges::sort(samples);
  const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  std::printf("%-28s median %8.3f ms   p95 %8.3f ms   max %8.3f ms   (n=%zu)\n", what, at(0.5), at(0.95), samples.back(),
              samples.size());
}

int runRelay(int argc, char** argv) {
  orvalis::Route route = orvalis::rendezvous();
  if (const char* url = std::getenv("ORVALIS_TEST_RELAY_URL")) route.URL = url;
  int rounds = 50;
  std::size_t idleRooms = 0;
  std::string program;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--idle" && i + 1 < argc) idleRooms = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    else if (arg == "--relay" && i + 1 < argc) program = argv[++i];
    else route.URL = arg;
  }
  if (idleRooms > 0) return runRelayIdle(idleRooms, program);
  std::printf("relay %s, %d rounds\n", route.URL.c_str(), rounds);

  orvalis::signal offer;
  offer.Description = {orvalis::SdpType::offer, std::string(3'000, 'a')};  // a description with a few candidates
  orvalis::signal answer = offer;
  answer.Description.type = orvalis::SdpType::answer;
  auto scope = orvalis::Scope::root();
  std::vector<double> opens, exchanges;
  for (int round = 0; round < rounds; ++round) {
    orvalis::Bytes key(32);
    if (!orvalis::randomBytes(key)) return 1;
    auto started = Clock::now();
    auto host = route.socket(scope, key, "host");
    opens.push_back(millis(Clock::now() - started));
    auto viewer = route.socket(scope, key, "viewer");
    if (!host || !viewer) {
      std::fprintf(stderr, "cannot open: %s\n", (!host ? host.error() : viewer.error()).text.c_str());
      return 1;
    }
    started = Clock::now();
    bool ok = orvalis::writeSignal(scope, **viewer, key, "offer", offer).has_value();
    ok = ok && orvalis::readSignal(scope, **host, key, "offer").has_value();
    ok = ok && orvalis::writeSignal(scope, **host, key, "answer", answer).has_value();
    ok = ok && orvalis::readSignal(scope, **viewer, key, "answer").has_value();
    if (!ok) {
      std::fprintf(stderr, "exchange failed\n");
      return 1;
    }
    exchanges.push_back(millis(Clock::now() - started));
    (*host)->closeNow();
    (*viewer)->closeNow();
  }
  report("open (lookup, TCP, TLS, upgrade)", opens);
  report("sealed offer and answer", exchanges);
  return 0;
}

const bool registered = bench::registerBench("relay", runRelay);

}  // namespace
