#pragma once
// orvalis-relay from the build folder, run as a child process on 127.0.0.1 and
// an ephemeral port with the test certificates; its output is collected.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvalis::testing {

class RelayProcess {
 public:
  // Whether the program has been built next to the test program.
  static bool available();

  explicit RelayProcess(const std::vector<std::string>& options = {});
  ~RelayProcess();

  std::uint16_t port() const { return port_; }
  std::string url() const { return "wss://localhost:" + std::to_string(port_) + "/direct/v1"; }
  // Every line printed so far.
  std::vector<std::string> lines() const;
  // Stops the program where it is (SIGSTOP): its connections stay open but
  // nothing is answered, not even pings. thaw() lets it go on.
  void freeze();
  void thaw();
  // Waits up to `limit` for a printed line that contains `text`.
  bool waitForLine(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

 private:
  int pid_ = -1;
  std::uint16_t port_ = 0;
  bool frozen_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace orvalis::testing
