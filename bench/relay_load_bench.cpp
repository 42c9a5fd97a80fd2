// orvalis-bench relay-load [pairs=P] [rate=R] [size=S] [seconds=T] [threads=N]
//     [load-threads=G] [relay-cpus=LIST] [load-cpus=LIST] [relay=PATH] [relay-arg=X ...]
//     [after=A]
// Starts orvalis-relay on 127.0.0.1 (pinned to relay-cpus with taskset, with
// --threads N when given), opens P rooms (a host and a viewer each) and offers
// R messages/s per room of S bytes, half each way, for T seconds from G
// threads of its own (pinned to load-cpus). Every message carries its room,
// direction, number, the time it was due and a checksum, and every one that
// arrives is checked. Prints one line:
//   relay-load nodes=1 threads=N pairs=P rate=R size=S sent=... delivered=...
//   lost=... dup=... reordered=... corrupt=... unsent=... shed_msgs=...
//   closed=CODE:COUNT,... msgs_per_s=... p50_ms=... p99_ms=... max_ms=...
//   offered_per_s=... cpu_pct=... cpu_us_per_msg=... rss_idle_mb=...
//   rss_peak_mb=... rss_after_mb=...
// rss_idle_mb is the relay's resident memory before the rooms open,
// rss_peak_mb its highest, rss_after_mb A seconds (10) after every
// connection was closed.
// msgs_per_s, cpu_pct and cpu_us_per_msg are over the time the load is
// offered (the relay's user and system time, per message delivered then).
// Latency runs from when a message was handed to its connection (so a
// message that waited in the load's own backlog or a kernel buffer counts
// that wait) to when it was read whole. offered_per_s is what the load
// managed to hand over: below pairs x rate when the load itself falls short.
// After the load, the connections are read until nothing has come for 3 s
// (60 s at most); what is missing then is lost. A room whose connection is
// closed by the relay stops; what it had sent and was not delivered is
// shed_msgs, not lost. A side whose own backlog holds 1 MiB offers nothing
// more until it drains (unsent).
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "registry.h"
#include "relay_bench_files.h"
#include "relay_idle.h"
#include "spawn_with_output.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kHeader = 21;  // number, due time, room, direction
constexpr std::size_t kBacklogBound = 1 << 20;

std::uint64_t nanosOf(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::uint64_t checksum(const unsigned char* data, std::size_t size) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    h = (h ^ word) * 0x100000001b3ULL;
  }
  for (; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ULL;
  return h;
}

// Parses "0-3,6" into CPU numbers.
cpu_set_t cpusOf(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(list);
  for (std::string part; std::getline(in, part, ',');) {
    const auto dash = part.find('-');
    const int first = std::atoi(part.substr(0, dash).c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.substr(dash + 1).c_str());
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  return set;
}

struct Direction {
  std::uint64_t sent = 0;       // numbers handed out so far
  std::uint64_t delivered = 0;  // arrived once and intact
  std::uint64_t expected = 0;   // the next number in order
  std::set<std::uint64_t> missing;  // skipped over, may still come
};

// One side of a room: its connection and what it sent.
struct Side {
  IdleHost connection;
  std::string out;
  std::size_t outDone = 0;
  std::size_t retry = 0;  // a write that must be retried with this length
  std::string in;
  bool open = true;
  bool closedByRelay = false;
  bool watchingWrites = false;
  Direction from;  // what this side sent, as its counterpart received it
};

struct Room {
  std::size_t number = 0;
  Side host, viewer;
  bool closed = false;
};

struct Totals {
  std::uint64_t sent = 0, delivered = 0, lost = 0, dup = 0, reordered = 0, corrupt = 0, unsent = 0, shed = 0;
  std::uint64_t inWindow = 0;  // delivered while the load was offered
  std::map<int, std::uint64_t> closes;
  std::vector<std::uint32_t> latencyUs;
};

class LoadThread {
 public:
  LoadThread(std::vector<Room>& rooms, double ratePerRoom, std::size_t size)
      : rooms_(rooms), rate_(ratePerRoom * static_cast<double>(rooms.size())), size_(size), epoll_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~LoadThread() { close(epoll_); }

  void prepare() {
    for (std::size_t i = 0; i < rooms_.size(); ++i) {
      for (Side* side : {&rooms_[i].host, &rooms_[i].viewer}) {
        fcntl(side->connection.fd, F_SETFL, fcntl(side->connection.fd, F_GETFL) | O_NONBLOCK);
        SSL_set_mode(side->connection.ssl.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i * 2 + (side == &rooms_[i].viewer ? 1 : 0);
        epoll_ctl(epoll_, EPOLL_CTL_ADD, side->connection.fd, &event);
      }
    }
  }

  // Offers the load from `start` to `stop`, then reads on until `drained`.
  void run(Clock::time_point start, Clock::time_point stop, Clock::time_point drained, Clock::time_point countFrom) {
    start_ = start;
    countFrom_ = countFrom;
    countUntil_ = stop;
    std::uint64_t offered = 0;
    std::string message(size_, '\0');
    epoll_event events[256];
    while (true) {
      const auto now = Clock::now();
      if (now >= drained || (now >= stop + 3s && now - lastArrival_ > 3s)) break;
      if (now < stop && !rooms_.empty()) {
        const auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(now - start).count() * rate_);
        for (std::size_t burst = 0; offered < due && burst < 2'000; ++offered, ++burst) {
          Room& room = rooms_[offered % rooms_.size()];
          const bool fromHost = (offered / rooms_.size()) % 2 == 0;
          const auto dueAt = start + std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(offered) / rate_ * 1e9));
          offer(room, fromHost ? room.host : room.viewer, fromHost, dueAt, message);
        }
      }
      const int n = epoll_wait(epoll_, events, 256, 1);
      for (int i = 0; i < n; ++i) {
        Room& room = rooms_[events[i].data.u64 / 2];
        const bool viewer = events[i].data.u64 % 2 == 1;
        Side& side = viewer ? room.viewer : room.host;
        if (events[i].events & EPOLLOUT) flush(room, side);
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) receive(room, side, viewer ? room.host : room.viewer);
      }
    }
  }

  void addTo(Totals& totals) const {
    for (const Room& room : rooms_) {
      for (const Side* side : {&room.host, &room.viewer}) {
        const Direction& d = side->from;
        totals.sent += d.sent;
        totals.delivered += d.delivered;
        const std::uint64_t missingNow = d.sent - d.delivered;
        if (room.closed) totals.shed += missingNow;
        else totals.lost += missingNow;
      }
    }
    totals.dup += dup_;
    totals.reordered += reordered_;
    totals.corrupt += corrupt_;
    totals.unsent += unsent_;
    totals.inWindow += inWindow_;
    for (const auto& [code, count] : closes_) totals.closes[code] += count;
    totals.latencyUs.insert(totals.latencyUs.end(), latencyUs_.begin(), latencyUs_.end());
  }

 private:
  void offer(Room& room, Side& side, bool fromHost, Clock::time_point dueAt, std::string& message) {
    if (room.closed || !side.open) return;
    if (side.out.size() - side.outDone > kBacklogBound) {
      ++unsent_;
      return;
    }
    const std::uint64_t number = side.from.sent++;
    const std::uint64_t due = nanosOf(std::max(dueAt, Clock::now()));
    const auto roomNumber = static_cast<std::uint32_t>(room.number);
    auto* bytes = reinterpret_cast<unsigned char*>(message.data());
    std::memcpy(bytes, &number, 8);
    std::memcpy(bytes + 8, &due, 8);
    std::memcpy(bytes + 16, &roomNumber, 4);
    bytes[20] = fromHost ? 1 : 0;
    std::uint64_t fill = number * 0x9e3779b97f4a7c15ULL + roomNumber;
    for (std::size_t i = kHeader; i + 8 <= size_ - 8; i += 8) {
      fill ^= fill << 13;
      fill ^= fill >> 7;
      fill ^= fill << 17;
      std::memcpy(bytes + i, &fill, 8);
    }
    const std::uint64_t sum = checksum(bytes, size_ - 8);
    std::memcpy(bytes + size_ - 8, &sum, 8);
    // A masked binary frame; the mask is zero, which leaves the bytes as they are.
    unsigned char head[14] = {0x82};
    std::size_t headSize = 2;
    if (size_ < 126) {
      head[1] = static_cast<unsigned char>(0x80 | size_);
    } else {
      head[1] = 0x80 | 126;
      head[2] = static_cast<unsigned char>(size_ >> 8);
      head[3] = static_cast<unsigned char>(size_);
      headSize = 4;
    }
    headSize += 4;  // the zero mask
    if (side.outDone > (1 << 20)) {
      side.out.erase(0, side.outDone);
      side.outDone = 0;
    }
    side.out.append(reinterpret_cast<const char*>(head), headSize);
    side.out += message;
    flush(room, side);
  }

  void flush(Room& room, Side& side) {
    while (side.open && side.outDone < side.out.size()) {
      const std::size_t length = side.retry ? side.retry : std::min<std::size_t>(side.out.size() - side.outDone, 16'384);
      const int n = SSL_write(side.connection.ssl.get(), side.out.data() + side.outDone, static_cast<int>(length));
      if (n > 0) {
        side.outDone += static_cast<std::size_t>(n);
        side.retry = 0;
        continue;
      }
      const int error = SSL_get_error(side.connection.ssl.get(), n);
      if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
        side.retry = length;
        watchWrites(room, side, true);
        return;
      }
      lose(room, side);
      return;
    }
    watchWrites(room, side, false);
  }

  void watchWrites(Room& room, Side& side, bool on) {
    if (side.watchingWrites == on) return;
    side.watchingWrites = on;
    epoll_event event{};
    event.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    event.data.u64 = (&room - rooms_.data()) * 2 + (&side == &room.viewer ? 1 : 0);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, side.connection.fd, &event);
  }

  void lose(Room& room, Side& side) {
    if (!side.open) return;
    side.open = false;
    room.closed = true;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, side.connection.fd, nullptr);
    if (!side.closedByRelay) ++closes_[0];  // ended without a close frame
  }

  void receive(Room& room, Side& side, Side& sender) {
    char chunk[65'536];
    while (side.open) {
      const int n = SSL_read(side.connection.ssl.get(), chunk, sizeof chunk);
      if (n > 0) {
        side.in.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      const int error = SSL_get_error(side.connection.ssl.get(), n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
      parse(room, side, sender);
      lose(room, side);
      return;
    }
    parse(room, side, sender);
    if (side.watchingWrites) flush(room, side);  // a read may be what the write waited for
  }

  void parse(Room& room, Side& side, Side& sender) {
    std::size_t at = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(side.in.data());
    while (side.in.size() - at >= 2) {
      const int opcode = data[at] & 0x0f;
      std::size_t length = data[at + 1] & 0x7f;
      std::size_t head = 2;
      if (length == 126) {
        if (side.in.size() - at < 4) break;
        length = (std::size_t{data[at + 2]} << 8) | data[at + 3];
        head = 4;
      } else if (length == 127) {
        if (side.in.size() - at < 10) break;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | data[at + 2 + i];
        head = 10;
      }
      if (side.in.size() - at < head + length) break;
      const unsigned char* payload = data + at + head;
      if (opcode == 1 || opcode == 2) {
        check(room, sender, payload, length, &side == &room.host);
      } else if (opcode == 8) {
        const int code = length >= 2 ? (payload[0] << 8) | payload[1] : 1005;
        ++closes_[code];
        side.closedByRelay = true;
        room.closed = true;
      } else if (opcode == 9) {
        // A pong with the ping's payload, masked with zeros.
        std::string pong = {static_cast<char>(0x8a), static_cast<char>(0x80 | length), 0, 0, 0, 0};
        pong.append(reinterpret_cast<const char*>(payload), length);
        side.out += pong;
      }
      at += head + length;
    }
    side.in.erase(0, at);
  }

  void check(const Room& room, Side& sender, const unsigned char* payload, std::size_t length, bool toHost) {
    std::uint64_t number, due, sum;
    std::uint32_t roomNumber;
    if (length != size_ || (std::memcpy(&sum, payload + size_ - 8, 8), sum != checksum(payload, size_ - 8))) {
      ++corrupt_;
      return;
    }
    std::memcpy(&number, payload, 8);
    std::memcpy(&due, payload + 8, 8);
    std::memcpy(&roomNumber, payload + 16, 4);
    const bool fromHost = payload[20] == 1;
    if (roomNumber != room.number || fromHost == toHost) {
      ++corrupt_;
      return;
    }
    Direction& d = sender.from;
    if (number == d.expected) {
      ++d.expected;
    } else if (number > d.expected) {
      for (std::uint64_t skipped = d.expected; skipped < number && d.missing.size() < 100'000; ++skipped) d.missing.insert(skipped);
      d.expected = number + 1;
    } else if (d.missing.erase(number) == 1) {
      ++reordered_;
    } else {
      ++dup_;
      return;
    }
    ++d.delivered;
    const auto now = Clock::now();
    if (now < countUntil_) ++inWindow_;
    lastArrival_ = now;
    const auto dueAt = Clock::time_point(std::chrono::nanoseconds(due));
    if (dueAt >= countFrom_ && dueAt < countUntil_)
      latencyUs_.push_back(static_cast<std::uint32_t>(
          std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - dueAt).count(), UINT32_MAX)));
  }

  std::vector<Room>& rooms_;
  double rate_;  // messages per second from this thread
  std::size_t size_;
  int epoll_;
  Clock::time_point start_, countFrom_, countUntil_, lastArrival_;
  std::uint64_t dup_ = 0, reordered_ = 0, corrupt_ = 0, unsent_ = 0, inWindow_ = 0;
  std::map<int, std::uint64_t> closes_;
  std::vector<std::uint32_t> latencyUs_;
};

// The relay as a child process, its output read and dropped on a thread.
class LoadRelay {
 public:
  bool start(std::vector<std::string> args) {
    const auto spawned = orvalis::bench::spawnWithOutput(std::move(args), true);
    if (!spawned) return false;
    pid_ = spawned->pid;
    reader_ = std::thread([this, fd = spawned->output] {
      std::string pending;
      char chunk[65'536];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        pending.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
          const std::string_view line(pending.data(), end);
          if (const auto at = line.find("listening on "); at != std::string_view::npos && port_ == 0)
            port_ = static_cast<std::uint16_t>(std::atoi(std::string(line.substr(line.rfind(':') + 1)).c_str()));
          if (line.find("I/O thread") != std::string_view::npos || line.find("not logged one by one") != std::string_view::npos ||
              line.find("waited too long") != std::string_view::npos || line.find("returned freed memory") != std::string_view::npos) {
            std::lock_guard lock(mutex_);
            if (notes_.size() < 50) notes_.emplace_back(line);
          }
        }
      }
      close(fd);
    });
    for (int i = 0; i < 3000 && port_ == 0; ++i) std::this_thread::sleep_for(10ms);
    return port_ != 0;
  }
  ~LoadRelay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  int pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  // User and system time so far.
  std::chrono::microseconds cpu() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::stringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::atoll(field.c_str());
      if (i == 15) system = std::atoll(field.c_str());
    }
    return std::chrono::microseconds((user + system) * 1'000'000 / sysconf(_SC_CLK_TCK));
  }
  long peakKb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
  }

 private:
  pid_t pid_ = -1;
  std::atomic<std::uint16_t> port_{0};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> notes_;
};

double percentile(const std::vector<std::uint32_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))] / 1000.0;
}

int runRelayLoad(int argc, char** argv) {
  std::size_t pairs = 100, size = 8'192, loadThreads = 2;
  double rate = 10, seconds = 20, after = 10;
  std::string threads, relayCpus, loadCpus, program;
  std::vector<std::string> relayArgs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    const std::string name = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (name == "pairs") pairs = std::max<std::size_t>(1, std::strtoull(value.c_str(), nullptr, 10));
    else if (name == "rate") rate = std::max(0.01, std::atof(value.c_str()));
    else if (name == "size") size = std::clamp<std::size_t>(std::strtoull(value.c_str(), nullptr, 10), 64, 8'192);
    else if (name == "seconds") seconds = std::max(2.0, std::atof(value.c_str()));
    else if (name == "threads") threads = value;
    else if (name == "load-threads") loadThreads = std::max<std::size_t>(1, std::strtoull(value.c_str(), nullptr, 10));
    else if (name == "relay-cpus") relayCpus = value;
    else if (name == "load-cpus") loadCpus = value;
    else if (name == "relay") program = value;
    else if (name == "relay-arg") relayArgs.push_back(value);
    else if (name == "after") after = std::max(0.0, std::atof(value.c_str()));
    else {
      std::fprintf(stderr, "relay-load: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  loadThreads = std::min(loadThreads, pairs);
  if (program.empty()) program = defaultRelayProgram().string();
  if (const auto limit = raiseOpenFileLimit(); limit < pairs * 2 + 64) {
    std::fprintf(stderr, "open-file limit %llu is too low for %zu rooms\n", limit, pairs);
    return 1;
  }

  const TempFolder folder("orvalis-bench-load-");
  if (folder.path().empty()) return 1;
  const std::string& certs = folder.path();
  if (!makeCerts(certs, true)) return 1;

  const std::string bound = std::to_string(pairs * 2 + 64);
  std::vector<std::string> args;
  if (!relayCpus.empty()) args = {"/usr/bin/taskset", "-c", relayCpus};
  for (const std::string& a : {program, std::string("--listen"), std::string("127.0.0.1:0"), std::string("--cert"), certs + "/server.pem",
                               std::string("--key"), certs + "/server.key", std::string("--max-connections"), bound,
                               std::string("--max-per-address"), bound, std::string("--idle-timeout"), std::string("86400"),
                               std::string("--handshake-timeout"), std::string("600")})
    args.push_back(a);
  if (!threads.empty()) {
    args.push_back("--threads");
    args.push_back(threads);
  }
  args.insert(args.end(), relayArgs.begin(), relayArgs.end());
  LoadRelay relay;
  if (!relay.start(args)) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return 1;
  }
  if (!loadCpus.empty()) {
    const cpu_set_t set = cpusOf(loadCpus);
    sched_setaffinity(0, sizeof set, &set);  // the threads started from here on inherit it
  }
  const long idleKb = residentKb(relay.pid());

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_set_verify(tls.get(), SSL_VERIFY_NONE, nullptr);  // our own relay on loopback
  std::vector<std::vector<Room>> shares(loadThreads);
  for (std::size_t i = 0; i < pairs; ++i) shares[i % loadThreads].emplace_back().number = i;
  std::vector<std::unique_ptr<LoadThread>> loads;
  for (auto& share : shares) loads.push_back(std::make_unique<LoadThread>(share, rate, size));

  std::atomic<bool> failed{false};
  Clock::time_point start, stop, drained, countFrom;
  std::barrier ready(static_cast<std::ptrdiff_t>(loadThreads + 1));
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < loadThreads; ++t) {
    workers.emplace_back([&, t] {
      for (Room& room : shares[t]) {
        if (!openSide(tls.get(), relay.port(), room.number, "host", room.host.connection) ||
            !openSide(tls.get(), relay.port(), room.number, "viewer", room.viewer.connection))
          failed = true;
        if (failed) break;
      }
      loads[t]->prepare();
      ready.arrive_and_wait();  // every room is open
      ready.arrive_and_wait();  // the times are set
      if (!failed) loads[t]->run(start, stop, drained, countFrom);
    });
  }
  ready.arrive_and_wait();
  std::this_thread::sleep_for(1s);  // the last rooms are paired
  start = Clock::now();
  countFrom = start + 2s;  // the first seconds warm up
  stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  drained = stop + 60s;
  const auto cpuBefore = relay.cpu();
  ready.arrive_and_wait();
  std::this_thread::sleep_until(stop);
  const auto cpuDuring = relay.cpu() - cpuBefore;
  for (auto& worker : workers) worker.join();
  if (failed) {
    std::fprintf(stderr, "relay-load: a connection could not be opened\n");
    return 1;
  }
  const long peakKb = relay.peakKb();

  Totals totals;
  for (const auto& load : loads) load->addTo(totals);
  shares.clear();  // every connection closes
  std::this_thread::sleep_for(std::chrono::duration<double>(after));
  const long afterKb = residentKb(relay.pid());

  std::ranges::sort(totals.latencyUs);
  std::string closes;
  for (const auto& [code, count] : totals.closes) closes += (closes.empty() ? "" : ",") + std::to_string(code) + ":" + std::to_string(count);
  if (closes.empty()) closes = "none";
  const double cpuSeconds = static_cast<double>(cpuDuring.count()) / 1e6;
  std::printf(
      "relay-load nodes=1 threads=%s pairs=%zu rate=%g size=%zu seconds=%g load_threads=%zu sent=%llu delivered=%llu lost=%llu "
      "dup=%llu reordered=%llu corrupt=%llu unsent=%llu shed_msgs=%llu closed=%s msgs_per_s=%.0f p50_ms=%.1f p99_ms=%.1f "
      "max_ms=%.1f offered_per_s=%.0f cpu_pct=%.0f cpu_us_per_msg=%.1f rss_idle_mb=%.1f rss_peak_mb=%.1f rss_after_mb=%.1f\n",
      threads.empty() ? "default" : threads.c_str(), pairs, rate, size, seconds, loadThreads,
      static_cast<unsigned long long>(totals.sent), static_cast<unsigned long long>(totals.delivered),
      static_cast<unsigned long long>(totals.lost), static_cast<unsigned long long>(totals.dup),
      static_cast<unsigned long long>(totals.reordered), static_cast<unsigned long long>(totals.corrupt),
      static_cast<unsigned long long>(totals.unsent), static_cast<unsigned long long>(totals.shed), closes.c_str(),
      static_cast<double>(totals.inWindow) / seconds, percentile(totals.latencyUs, 0.5), percentile(totals.latencyUs, 0.99),
      totals.latencyUs.empty() ? 0.0 : totals.latencyUs.back() / 1000.0, static_cast<double>(totals.sent) / seconds, cpuSeconds / seconds * 100,
      totals.inWindow ? cpuSeconds * 1e6 / static_cast<double>(totals.inWindow) : 0.0, static_cast<double>(idleKb) / 1024,
      static_cast<double>(peakKb) / 1024, static_cast<double>(afterKb) / 1024);
  for (const auto& note : relay.notes()) std::printf("  relay: %s\n", note.c_str());
  return 0;
}

const bool registered = bench::registerBench("relay-load", runRelayLoad);

}  // namespace
