// orvalis-bench relay --idle N [--relay PATH]: starts orvalis-relay on
// 127.0.0.1 with throwaway certificates, opens N host connections to it (each
// its own room), leaves them idle, and prints what the relay's memory grew by:
//   relay idle_rooms=N rss_kb=R per_room_kb=P
// R is the relay's resident set with the N rooms open; P is its growth from
// before the first connection, per room. This process raises its own soft
// open-file limit to the hard one and needs N + 64 descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay_idle.h"
#include "relay_bench_files.h"
#include "spawn_with_output.h"

namespace {

}  // namespace

IdleHost::~IdleHost() {
  if (fd >= 0) close(fd);
}

long residentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

namespace {

// The relay as a child process, its output read (and dropped) on a thread.
class Relay {
 public:
  bool start(const std::string& program, const std::string& certs, std::size_t rooms) {
    const std::string bound = std::to_string(rooms + 64);
    std::vector<std::string> args = {program, "--listen", "127.0.0.1:0", "--cert", certs + "/server.pem", "--key",
                                     certs + "/server.key", "--max-connections", bound, "--max-per-address", bound,
                                     // No pings while the rooms are opened and measured.
                                     "--idle-timeout", "86400", "--handshake-timeout", "600"};
    const auto spawned = orvalis::bench::spawnWithOutput(std::move(args), false);
    if (!spawned) return false;
    pid_ = spawned->pid;
    reader_ = std::thread([this, fd = spawned->output] { read(fd); });
    for (int i = 0; i < 1000 && port_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return port_ != 0;
  }
  ~Relay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  int pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  void read(int fd) {
    std::string pending;
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string_view line(pending.data(), end);
        if (const auto at = line.find("listening on "); at != std::string_view::npos && port_ == 0)
          port_ = static_cast<std::uint16_t>(std::atoi(std::string(line.substr(line.rfind(':') + 1)).c_str()));
      }
    }
    close(fd);
  }

  pid_t pid_ = -1;
  std::atomic<std::uint16_t> port_{0};
  std::thread reader_;
};

}  // namespace

bool openHost(SSL_CTX* tls, std::uint16_t port, std::size_t room, IdleHost& host) {
  return openSide(tls, port, room, "host", host);
}

// Opens TLS and asks for the upgrade, then leaves the connection as it is.
bool openSide(SSL_CTX* tls, std::uint16_t port, std::size_t room, const char* role, IdleHost& host) {
  host.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (host.fd < 0 || connect(host.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  const int on = 1;
  setsockopt(host.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // the request goes out without waiting for an acknowledgement
  host.ssl.reset(SSL_new(tls));
  if (!host.ssl || SSL_set_fd(host.ssl.get(), host.fd) != 1) return false;
  SSL_set_tlsext_host_name(host.ssl.get(), "localhost");
  if (SSL_connect(host.ssl.get()) != 1) return false;
  char token[65];
  std::snprintf(token, sizeof token, "%064zx", room);
  const std::string request =
      "GET /direct/v1 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Authorization: Bearer " + std::string(token) + "\r\nX-Orvalis-Role: " + role + "\r\n\r\n";
  if (SSL_write(host.ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) return false;
  std::string response;
  char chunk[1024];
  while (response.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(host.ssl.get(), chunk, sizeof chunk);
    if (n <= 0) return false;
    response.append(chunk, static_cast<std::size_t>(n));
  }
  return response.starts_with("HTTP/1.1 101");
}

int runRelayIdle(std::size_t rooms, std::string program) {
  if (program.empty()) program = defaultRelayProgram().string();
  if (const auto limit = raiseOpenFileLimit(); limit < rooms + 64) {
    std::fprintf(stderr, "open-file limit %llu is too low for %zu rooms: raise ulimit -Hn\n", limit, rooms);
    return 1;
  }

  const TempFolder folder("orvalis-bench-certs-");
  if (folder.path().empty()) return 1;
  const std::string& certs = folder.path();
  if (!makeCerts(certs, false)) {
    std::fprintf(stderr, "make-certs.sh failed\n");
    return 1;
  }

  Relay relay;
  if (!relay.start(program, certs, rooms)) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return 1;
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_set_mode(tls.get(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(tls.get(), SSL_VERIFY_NONE, nullptr);  // our own relay on loopback

  const long before = residentKb(relay.pid());
  std::vector<IdleHost> hosts(rooms);
  for (std::size_t i = 0; i < rooms; ++i) {
    if (!openHost(tls.get(), relay.port(), i, hosts[i])) {
      std::fprintf(stderr, "connection %zu failed\n", i);
      return 1;
    }
  }
  // Each room is joined as its upgrade answer goes out; give the last ones a moment.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after = residentKb(relay.pid());
  std::printf("relay idle_rooms=%zu rss_kb=%ld per_room_kb=%.1f\n", rooms, after,
              static_cast<double>(after - before) / static_cast<double>(rooms));
  return 0;
}
