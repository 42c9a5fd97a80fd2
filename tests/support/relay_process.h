#pragma once
// orvalis-relay from the build folder, run as a child process on an ephemeral
// port (of 127.0.0.1 unless told otherwise) with the test certificates; its
// output is collected.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvalis::testing {

struct RelayLaunch {
  std::vector<std::string> options{};
  std::string listen = "127.0.0.1:0";
  std::optional<rlimit> openFiles{};  // the relay's RLIMIT_NOFILE from its start
};

class RelayProcess {
 public:
  // Whether the program has been built next to the test program.
  static bool available();

  explicit RelayProcess(const std::vector<std::string>& options = {});
  explicit RelayProcess(const RelayLaunch& launch);
  ~RelayProcess();

  int pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "wss://localhost:" + std::to_string(port_) + "/direct/v1"; }
  // Every line printed so far.
  std::vector<std::string> lines() const;
  // Stops the program where it is (SIGSTOP): its connections stay open but
  // nothing is answered, not even pings. thaw() lets it go on.
  void freeze();
  void thaw();
  // How many lines printed so far contain `text`.
  std::size_t count(const std::string& text) const;
  // Waits up to `limit` for `times` printed lines that contain `text`.
  bool waitForLine(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10),
                   std::size_t times = 1) const;
  // Stops reading the relay's output, whose pipe then fills, until released.
  void holdOutput(bool hold);
  // Stops the relay (SIGTERM) and returns how it ended, as waitpid tells.
  int stop();
  // The processor time (user and system) that the relay has used so far.
  std::chrono::milliseconds cpuTime() const;

  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

 private:
  int pid_ = -1;
  std::uint16_t port_ = 0;
  bool frozen_ = false;
  std::optional<int> ended_;  // the wait status, once stopped
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool held_ = false;
};

}  // namespace orvalis::testing
