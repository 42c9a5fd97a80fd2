#pragma once
// A NATS cluster of real nats-server processes on loopback ports, with routes
// between every pair, for the tests of relay nodes that share their rooms.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvalis::testing {

class NatsCluster {
 public:
  // Whether nats-server is installed.
  static bool available();

  // Starts `servers` servers and waits until each has its routes to all others.
  explicit NatsCluster(int servers = 3);
  ~NatsCluster();

  // nats://127.0.0.1:PORT of one server.
  std::string url(int server) const;
  // Every server's URL, starting with `first`, joined by commas.
  std::string urls(int first = 0) const;
  // Ends one server at once (SIGKILL), as a crash does.
  void kill(int server);
  // Stops one server where it is (SIGSTOP): its connections stay open and
  // nothing on them is read or answered. thaw() lets it go on.
  void freeze(int server);
  void thaw(int server);
  // A loopback port on which nothing listens.
  static std::uint16_t freePort();

  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

 private:
  struct Server {
    int pid = -1;
    std::uint16_t port = 0;
    std::uint16_t routePort = 0;
    std::string log;
  };
  bool routed(std::chrono::milliseconds limit) const;
  std::string dir_;
  std::vector<Server> servers_;
};

}  // namespace orvalis::testing
