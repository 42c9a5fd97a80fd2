// orvalis-bench relay-cluster [--rounds N] [--idle N]: two relay nodes on a
// NATS cluster of two servers, all on loopback. Prints the time a message
// takes from a viewer to its host (write to read, one way) with both on one
// node and with each on its own node, for 64-byte and 8 KiB messages, then
// the nodes' resident memory with N idle hosts spread over them:
//   relay-cluster hop same_node bytes=64 p50_ms=... p99_ms=... (n=...)
//   relay-cluster idle_hosts=N node_rss_kb=A,B per_room_kb=P
// Needs nats-server; run it inside the test network namespace or on a quiet machine.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "link/route.h"
#include "registry.h"
#include "relay_bench_files.h"
#include "relay_idle.h"
#include "spawn_with_output.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A child process whose standard output is read line by line on a thread.
class Child {
 public:
  bool start(std::vector<std::string> args) {
    const auto spawned = orvalis::bench::spawnWithOutput(std::move(args), true);
    if (!spawned) return false;
    pid_ = spawned->pid;
    reader_ = std::thread([this, fd = spawned->output] {
      std::string pending;
      char chunk[65536];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        pending.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
          std::lock_guard lock(mutex_);
          if (lines_.size() < 1000) lines_.push_back(pending.substr(0, end));  // the start is what matters
        }
      }
      close(fd);
    });
    return true;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  int pid() const { return pid_; }
  // The first line that contains `text`, waiting up to `limit` for it.
  std::string waitFor(const std::string& text, std::chrono::milliseconds limit = 30s) {
    const auto until = Clock::now() + limit;
    do {
      {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
          if (line.find(text) != std::string::npos) return line;
      }
      std::this_thread::sleep_for(10ms);
    } while (Clock::now() < until);
    return {};
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

std::size_t routesIn(const std::string& log) {
  std::ifstream in(log);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find("Route connection created") != std::string::npos;
  return n;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One way, viewer to host: from the viewer's write to the host's read.
bool measureHop(const orvalis::Route& hostRoute, const orvalis::Route& viewerRoute, std::size_t bytes, int rounds,
                std::size_t room, const char* where) {
  auto scope = orvalis::Scope::root();
  orvalis::Bytes key(32, static_cast<std::uint8_t>(room));
  auto host = hostRoute.socket(scope, key, "host");
  if (!host) return false;
  std::this_thread::sleep_for(200ms);  // the host's node has taken the room
  auto viewer = viewerRoute.socket(scope, key, "viewer");
  if (!viewer) return false;
  const orvalis::Bytes message(bytes, 0x5a);
  std::vector<double> samples;
  for (int round = -20; round < rounds; ++round) {  // the first ones warm up
    const auto start = Clock::now();
    if (!(*viewer)->write(scope, message)) return false;
    auto got = (*host)->read(scope);
    if (!got || got->data.size() != bytes) return false;
    if (round >= 0) samples.push_back(millis(Clock::now() - start));
  }
  std::ranges::sort(samples);
  const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  std::printf("relay-cluster hop %-10s bytes=%-5zu p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f max_ms=%.3f (n=%zu)\n", where,
              bytes, at(0.5), at(0.9), at(0.99), samples.back(), samples.size());
  return true;
}

int runRelayCluster(int argc, char** argv) {
  int rounds = 2000;
  std::size_t idle = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds") rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--idle") idle = static_cast<std::size_t>(std::max(0, std::atoi(argv[++i])));
  }
  const std::string natsServer = "/usr/sbin/nats-server";
  if (!std::filesystem::exists(natsServer)) {
    std::fprintf(stderr, "nats-server is not installed\n");
    return 1;
  }
  raiseOpenFileLimit();

  const TempFolder folder("orvalis-bench-cluster-");
  if (folder.path().empty()) return 1;
  const std::string& dir = folder.path();
  if (!makeCerts(dir + "/certs", true)) return 1;
  setenv("SSL_CERT_FILE", (dir + "/certs/ca.pem").c_str(), 1);

  // Two NATS servers with a route between them.
  const std::uint16_t natsPorts[2] = {freePort(), freePort()};
  const std::uint16_t routePorts[2] = {freePort(), freePort()};
  const std::string routes =
      "nats://127.0.0.1:" + std::to_string(routePorts[0]) + ",nats://127.0.0.1:" + std::to_string(routePorts[1]);
  Child nats[2];
  for (int i = 0; i < 2; ++i) {
    const std::string log = dir + "/nats" + std::to_string(i) + ".log";
    nats[i].start({natsServer, "-a", "127.0.0.1", "-p", std::to_string(natsPorts[i]), "--cluster_name", "bench",
                   "--cluster", "nats://127.0.0.1:" + std::to_string(routePorts[i]), "--routes", routes, "-l", log});
  }
  for (int i = 0; i < 100 && (routesIn(dir + "/nats0.log") < 1 || routesIn(dir + "/nats1.log") < 1); ++i)
    std::this_thread::sleep_for(50ms);

  // The key that seals what the nodes say to each other, readable by its owner only.
  const std::string keyFile = dir + "/cluster.key";
  std::ofstream(keyFile) << "5c0e4a1f9b7d2e6038a4c1f57b9e0d2c6a8f3b1e4d7c0a9f2e5b8d1c4a7f0e3b\n";
  chmod(keyFile.c_str(), 0600);

  const std::string relayProgram = defaultRelayProgram().string();
  const std::string bound = std::to_string(idle + 256);
  Child nodes[2];
  orvalis::Route routesTo[2];
  std::uint16_t ports[2] = {};
  for (int i = 0; i < 2; ++i) {
    const std::string cluster = "nats://127.0.0.1:" + std::to_string(natsPorts[i]) + ",nats://127.0.0.1:" +
                                std::to_string(natsPorts[1 - i]);
    if (!nodes[i].start({relayProgram, "--listen", "127.0.0.1:0", "--cert", dir + "/certs/server.pem", "--key",
                         dir + "/certs/server.key", "--cluster", cluster, "--cluster-key", keyFile, "--max-connections", bound,
                         "--max-per-address", bound, "--idle-timeout", "86400", "--handshake-timeout", "600"}))
      return 1;
    const std::string listening = nodes[i].waitFor("listening on ");
    if (listening.empty() || nodes[i].waitFor("cluster: connected").empty()) {
      std::fprintf(stderr, "relay node %d did not start\n", i);
      return 1;
    }
    ports[i] = static_cast<std::uint16_t>(std::atoi(listening.substr(listening.rfind(':') + 1).c_str()));
    routesTo[i].URL = "wss://localhost:" + std::to_string(ports[i]) + "/direct/v1";
    routesTo[i].STUN = false;
  }

  std::size_t room = 1;
  for (const std::size_t bytes : {std::size_t{64}, std::size_t{8192}}) {
    if (!measureHop(routesTo[0], routesTo[0], bytes, rounds, room++, "same_node") ||
        !measureHop(routesTo[0], routesTo[1], bytes, rounds, room++, "cross_node")) {
      std::fprintf(stderr, "exchange failed\n");
      return 1;
    }
  }

  if (idle > 0) {
    const long before[2] = {residentKb(nodes[0].pid()), residentKb(nodes[1].pid())};
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    SSL_CTX_set_mode(tls.get(), SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_verify(tls.get(), SSL_VERIFY_NONE, nullptr);  // our own relay on loopback
    std::vector<IdleHost> hosts(idle);
    for (std::size_t i = 0; i < idle; ++i)
      if (!openHost(tls.get(), ports[i % 2], 1000 + i, hosts[i])) {
        std::fprintf(stderr, "connection %zu failed\n", i);
        return 1;
      }
    std::this_thread::sleep_for(2s);  // the last joins and their subscriptions settle
    const long after[2] = {residentKb(nodes[0].pid()), residentKb(nodes[1].pid())};
    std::printf("relay-cluster idle_hosts=%zu node_rss_kb=%ld,%ld per_room_kb=%.1f\n", idle, after[0], after[1],
                static_cast<double>(after[0] - before[0] + after[1] - before[1]) / static_cast<double>(idle));
  }
  return 0;
}

const bool registered = bench::registerBench("relay-cluster", runRelayCluster);

}  // namespace
