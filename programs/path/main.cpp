// orvalis-path: a network path emulator for tests and benchmarks, for kernels
// without netem. It creates two TUN devices, A and B, and forwards every IP
// packet read from one to the other, through one emulated direction of the
// path each (delay, jitter, random loss, a rate limit with a bounded queue).
// The scripts move the devices into the two end points' network namespaces
// (scripts/path-network.sh) and leave this process in a third one between.
//
//   orvalis-path --dev-a NAME --dev-b NAME [--delay MS] [--jitter MS] [--loss PCT]
//                [--rate MBIT] [--queue-kb KB] [--spare-udp-port PORT] [--seed N]
//
// Each setting applies to both directions; with the suffix -ab or -ba
// (--loss-ab 2) to one alone. The queue defaults to what the rate carries in
// 100 ms, at least 64 KB. Prints "ready" once the devices exist, and on
// SIGINT or SIGTERM one line of counts per direction before it exits.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "path_link.h"
#include "path_packet.h"
#include "tun_device.h"

namespace {

using namespace orvalis;
using namespace orvalis::path;
using Clock = PathLink::Clock;

struct Options {
  std::string dev_a, dev_b;
  std::array<PathSettings, 2> settings;  // a→b, b→a
  std::array<bool, 2> queue_given{};
  std::optional<std::uint16_t> spare_udp_port;
  std::uint64_t seed = std::random_device{}();
};

std::optional<double> number(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Applies `--NAME[-ab|-ba] VALUE` to the directions it names.
bool apply(Options& options, std::string_view flag, double value) {
  std::array<bool, 2> which{true, true};
  if (flag.ends_with("-ab")) which = {true, false};
  if (flag.ends_with("-ba")) which = {false, true};
  if (!which[0] || !which[1]) flag.remove_suffix(3);
  const auto ms = std::chrono::nanoseconds(static_cast<long long>(value * 1e6));
  for (int d = 0; d < 2; ++d) {
    if (!which[d]) continue;
    PathSettings& s = options.settings[d];
    if (flag == "--delay") s.delay = ms;
    else if (flag == "--jitter") s.jitter = ms;
    else if (flag == "--loss" && value <= 100) s.loss = value / 100;
    else if (flag == "--rate") s.rate_bits_per_second = value * 1e6;
    else if (flag == "--queue-kb") { s.queue_bytes = static_cast<std::size_t>(value * 1000); options.queue_given[d] = true; }
    else return false;
  }
  return true;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i], text = argv[i + 1];
    const auto value = number(text);
    if (flag == "--dev-a") options.dev_a = text;
    else if (flag == "--dev-b") options.dev_b = text;
    else if (!value) return std::nullopt;
    else if (flag == "--spare-udp-port") options.spare_udp_port = static_cast<std::uint16_t>(*value);
    else if (flag == "--seed") options.seed = static_cast<std::uint64_t>(*value);
    else if (!apply(options, flag, *value)) return std::nullopt;
  }
  if (argc % 2 != 1 || options.dev_a.empty() || options.dev_b.empty()) return std::nullopt;
  for (int d = 0; d < 2; ++d) {
    PathSettings& s = options.settings[d];
    if (!options.queue_given[d] && s.rate_bits_per_second > 0)
      s.queue_bytes = std::max<std::size_t>(64'000, static_cast<std::size_t>(s.rate_bits_per_second / 8 * 0.1));
  }
  return options;
}

struct Held {
  Clock::time_point leaves;
  std::vector<std::uint8_t> packet;
};

struct Direction {
  const char* name;
  PathLink link;
  int from, to;
  std::deque<Held> held;  // in order of leaving: the link never reorders
};

// Reads what the device has (a bounded batch, so that one busy direction does
// not starve the other's departures) and hands each packet to the path.
void take_in(Direction& d, const Options& options) {
  std::array<std::uint8_t, 65536> buffer;
  for (int n = 0; n < 64; ++n) {
    const ssize_t got = ::read(d.from, buffer.data(), buffer.size());
    if (got <= 0) return;
    const std::span<const std::uint8_t> packet(buffer.data(), static_cast<std::size_t>(got));
    const bool spared = options.spare_udp_port && on_udp_port(packet, *options.spare_udp_port);
    const Verdict verdict = d.link.admit(Clock::now(), packet.size(), spared);
    if (verdict.fate == Fate::delivered) d.held.push_back({verdict.leaves, {packet.begin(), packet.end()}});
  }
}

void send_due(Direction& d, Clock::time_point now) {
  while (!d.held.empty() && d.held.front().leaves <= now) {
    // A full device queue on the far side drops the packet, as a link would.
    [[maybe_unused]] const ssize_t sent = ::write(d.to, d.held.front().packet.data(), d.held.front().packet.size());
    d.held.pop_front();
  }
}

void print_counts(const Direction& d) {
  const PathCounts& c = d.link.counts();
  std::printf("%s datagrams=%llu lost=%llu queue_full=%llu delivered_bytes=%llu\n", d.name,
              static_cast<unsigned long long>(c.datagrams), static_cast<unsigned long long>(c.lost),
              static_cast<unsigned long long>(c.queue_full), static_cast<unsigned long long>(c.bytes_delivered));
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: orvalis-path --dev-a NAME --dev-b NAME [--delay MS] [--jitter MS] [--loss PCT] [--rate MBIT]\n"
                 "                    [--queue-kb KB] [--spare-udp-port PORT] [--seed N]   (each setting also -ab, -ba)\n");
    return 2;
  }
  auto a = open_tun(options->dev_a);
  auto b = open_tun(options->dev_b);
  if (!a || !b) {
    std::fprintf(stderr, "orvalis-path: %s\n", (!a ? a.error() : b.error()).text.c_str());
    return 1;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  files::Fd stop(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
  // Departures on time to the microsecond rather than the default 50 µs slack.
  ::prctl(PR_SET_TIMERSLACK, 1000UL);

  std::mt19937_64 engine(options->seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  auto random = [&] { return uniform(engine); };
  std::array<Direction, 2> directions{
      Direction{"a_to_b", PathLink(options->settings[0], random), a->get(), b->get(), {}},
      Direction{"b_to_a", PathLink(options->settings[1], random), b->get(), a->get(), {}}};
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    std::optional<Clock::time_point> next;
    for (const Direction& d : directions)
      if (!d.held.empty() && (!next || d.held.front().leaves < *next)) next = d.held.front().leaves;
    timespec wait{};
    if (next) {
      const auto left = std::max(std::chrono::nanoseconds{0}, *next - Clock::now());
      wait.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    }
    std::array<pollfd, 3> fds{pollfd{a->get(), POLLIN, 0}, pollfd{b->get(), POLLIN, 0}, pollfd{stop.get(), POLLIN, 0}};
    if (::ppoll(fds.data(), fds.size(), next ? &wait : nullptr, nullptr) < 0 && errno != EINTR) return 1;
    if (fds[2].revents & POLLIN) break;
    if (fds[0].revents & POLLIN) take_in(directions[0], *options);
    if (fds[1].revents & POLLIN) take_in(directions[1], *options);
    const auto now = Clock::now();
    for (Direction& d : directions) send_due(d, now);
  }
  for (const Direction& d : directions) print_counts(d);
  return 0;
}
