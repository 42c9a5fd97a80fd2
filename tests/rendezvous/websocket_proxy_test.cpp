// The relay connection through an HTTP proxy named by HTTPS_PROXY.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "link/route.h"
#include "support/test_certs.h"
#include "support/websocket_peers.h"

namespace orvalis {
namespace {

using testing::ScriptedConnection;
using testing::ScriptedServer;

int listenOnLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 8);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

// A CONNECT proxy on 127.0.0.1 that answers with `status` and, on 200, joins
// the client to 127.0.0.1 at the requested port.
class ConnectProxy {
 public:
  explicit ConnectProxy(int status) : status_(status), listener_(listenOnLoopback(port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_)
      if (poll(&p, 1, 20) > 0) return true;
    return false;
  }
  void serve() {
    while (waitReadable(listener_)) {
      const int client = accept(listener_, nullptr, nullptr);
      std::string request;
      char c;
      while (request.find("\r\n\r\n") == std::string::npos && waitReadable(client) && recv(client, &c, 1, 0) == 1) request += c;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (status_ != 200) {
        const std::string answer = "HTTP/1.1 " + std::to_string(status_) + " Proxy Says No\r\nContent-Length: 0\r\n\r\n";
        send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
        continue;
      }
      const auto colon = request.find(':', request.find(' '));
      const int port = std::atoi(request.c_str() + colon + 1);
      const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address);
      const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
      send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      pump(client, upstream);
      ::close(upstream);
      ::close(client);
    }
  }
  void pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    while (!stop_) {
      if (poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0 || send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  int status_;
  std::uint16_t port_ = 0;
  int listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

class SocketProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::testCertDir(); }
  void TearDown() override {
    unsetenv("HTTPS_PROXY");
    unsetenv("NO_PROXY");
  }
  Route routeTo(const std::string& url) {
    Route route;
    route.URL = url;
    route.STUN = false;
    return route;
  }
  ScopePtr scope = Scope::root();
  const Bytes key = Bytes(32, 3);
};

using testing::upgradeAndEcho;

TEST_F(SocketProxyTest, TunnelsThroughTheProxyAndStillVerifiesTheRelay) {
  ScriptedServer server(upgradeAndEcho);
  ConnectProxy proxy(200);
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  auto relay = routeTo(server.url()).socket(scope, key, "host");
  ASSERT_TRUE(relay) << relay.error().text;
  ASSERT_TRUE((*relay)->write(scope, Bytes{4, 2}));
  auto echoed = (*relay)->read(scope);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->data, (Bytes{4, 2}));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1\r\n"))
      << proxy.requests()[0];
}

TEST_F(SocketProxyTest, SkipsTheProxyForNoProxyHosts) {
  ScriptedServer server(upgradeAndEcho);
  ConnectProxy proxy(200);
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  setenv("NO_PROXY", "example.invalid,localhost", 1);
  auto relay = routeTo(server.url()).socket(scope, key, "host");
  ASSERT_TRUE(relay) << relay.error().text;
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(SocketProxyTest, AppliesTheRetryRuleToTheProxysAnswer) {
  for (const auto& [status, attempts] : std::vector<std::pair<int, std::size_t>>{{502, 2}, {407, 1}}) {
    ScriptedServer server(upgradeAndEcho);
    ConnectProxy proxy(status);
    setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
    auto relay = routeTo(server.url()).socket(scope, key, "host");
    ASSERT_FALSE(relay);
    EXPECT_NE(relay.error().text.find(std::to_string(status)), std::string::npos) << relay.error().text;
    EXPECT_EQ(proxy.requests().size(), attempts) << status;
    EXPECT_EQ(server.accepted(), 0);
  }
}

}  // namespace
}  // namespace orvalis
