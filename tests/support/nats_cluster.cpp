#include "support/nats_cluster.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nats/nats.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvalis::testing {
namespace {

constexpr const char* kProgram = "/usr/sbin/nats-server";

std::string program() {
  for (const char* path : {kProgram, "/usr/bin/nats-server"})
    if (std::filesystem::exists(path)) return path;
  return {};
}

}  // namespace

bool NatsCluster::available() { return !program().empty(); }

std::uint16_t NatsCluster::freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

NatsCluster::NatsCluster(int servers) {
  char pattern[] = "/tmp/orvalis-nats-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  for (int i = 0; i < servers; ++i) servers_.push_back({-1, freePort(), freePort(), dir_ + "/s" + std::to_string(i) + ".log"});
  std::string routes;
  for (const auto& server : servers_)
    routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(server.routePort);
  const std::string binary = program();
  for (int i = 0; i < servers; ++i) {
    auto& server = servers_[static_cast<std::size_t>(i)];
    std::vector<std::string> args = {binary, "-a", "127.0.0.1", "-p", std::to_string(server.port),
                                     "-n", "s" + std::to_string(i), "--cluster_name", "orvalis-test",
                                     "--cluster", "nats://127.0.0.1:" + std::to_string(server.routePort),
                                     "--routes", routes, "-l", server.log};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    server.pid = fork();
    if (server.pid == 0) {
      // Its log goes to the file; nothing of it to the test's output.
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      close_range(3, ~0U, 0);
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
  }
  // Generous: the servers route in a second or two, but once did not within
  // 30 s with the three test folders running at once on a loaded machine.
  if (!routed(std::chrono::seconds(120))) throw std::runtime_error("the NATS cluster did not form");
}

NatsCluster::~NatsCluster() {
  for (auto& server : servers_)
    if (server.pid > 0) kill(static_cast<int>(&server - servers_.data()));
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool NatsCluster::routed(std::chrono::milliseconds limit) const {
  // Routes are made from both ends and the duplicates dropped, so the log
  // says little: the cluster is formed once a message published on any server
  // reaches a subscriber on every other one.
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::size_t n = servers_.size();
  std::vector<natsConnection*> clients(n, nullptr);
  std::vector<natsSubscription*> subs(n, nullptr);
  bool ok = true;
  for (std::size_t i = 0; i < n && ok; ++i) {
    while (natsConnection_ConnectTo(&clients[i], url(static_cast<int>(i)).c_str()) != NATS_OK) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string subject = "orvalis.test.ready." + std::to_string(i);
    ok = natsConnection_SubscribeSync(&subs[i], clients[i], subject.c_str()) == NATS_OK &&
         natsConnection_Flush(clients[i]) == NATS_OK;
  }
  for (std::size_t to = 0; to < n && ok; ++to)
    for (std::size_t from = 0; from < n && ok; ++from) {
      if (from == to) continue;
      const std::string subject = "orvalis.test.ready." + std::to_string(to);
      for (;;) {
        natsConnection_PublishString(clients[from], subject.c_str(), "ready");
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, subs[to], 100) == NATS_OK) {
          natsMsg_Destroy(msg);
          break;
        }
        if (std::chrono::steady_clock::now() > until) {
          ok = false;
          break;
        }
      }
    }
  for (std::size_t i = 0; i < n; ++i) {
    natsSubscription_Destroy(subs[i]);
    natsConnection_Destroy(clients[i]);
  }
  return ok;
}

std::string NatsCluster::url(int server) const {
  return "nats://127.0.0.1:" + std::to_string(servers_.at(static_cast<std::size_t>(server)).port);
}

std::string NatsCluster::urls(int first) const {
  std::string out;
  const int n = static_cast<int>(servers_.size());
  for (int i = 0; i < n; ++i) out += (out.empty() ? "" : ",") + url((first + i) % n);
  return out;
}

void NatsCluster::kill(int server) {
  auto& s = servers_.at(static_cast<std::size_t>(server));
  if (s.pid <= 0) return;
  ::kill(s.pid, SIGKILL);
  int status = 0;
  waitpid(s.pid, &status, 0);
  s.pid = -1;
}

void NatsCluster::freeze(int server) {
  const auto& s = servers_.at(static_cast<std::size_t>(server));
  if (s.pid > 0) ::kill(s.pid, SIGSTOP);
}

void NatsCluster::thaw(int server) {
  const auto& s = servers_.at(static_cast<std::size_t>(server));
  if (s.pid > 0) ::kill(s.pid, SIGCONT);
}

}  // namespace orvalis::testing
