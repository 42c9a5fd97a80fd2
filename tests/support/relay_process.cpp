#include "support/relay_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_certs.h"

extern char** environ;

namespace orvalis::testing {
namespace {

std::filesystem::path relayProgram() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "programs" / "orvalis-relay";
}

}  // namespace

bool RelayProcess::available() { return std::filesystem::exists(relayProgram()); }

RelayProcess::RelayProcess(const std::vector<std::string>& options) : RelayProcess(RelayLaunch{.options = options}) {}

RelayProcess::RelayProcess(const RelayLaunch& launch) {
  const auto& certs = testCertDir();
  std::vector<std::string> args = {relayProgram().string(), "--listen", launch.listen,
                                   "--cert", certs + "/server.pem", "--key", certs + "/server.key"};
  args.insert(args.end(), launch.options.begin(), launch.options.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // A small pipe, so that a test that holds the output back fills it soon.
  fcntl(out[0], F_SETPIPE_SZ, 4096);
  // Between fork and exec only async-signal-safe calls: the test has threads.
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close_range(3, ~0U, 0);  // the relay starts with its standard streams only
    if (launch.openFiles) setrlimit(RLIMIT_NOFILE, &*launch.openFiles);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    throw std::runtime_error("cannot start orvalis-relay");
  }
  reader_ = std::thread([this, fd = out[0]] {
    std::string pending;
    char chunk[4096];
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !held_; });
      }
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, end));
        changed_.notify_all();
      }
    }
    close(fd);
  });
  if (!waitForLine("listening on ")) {
    // A constructor that throws runs no destructor: the child and the reader
    // end here, so that the test fails instead of the test program aborting
    // on a thread still joinable.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reader_.join();
    throw std::runtime_error("orvalis-relay did not start");
  }
  const auto first = lines().front();
  port_ = static_cast<std::uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));
}

RelayProcess::~RelayProcess() { stop(); }

int RelayProcess::stop() {
  if (ended_) return *ended_;
  kill(pid_, SIGTERM);
  if (frozen_) kill(pid_, SIGCONT);
  int status = 0;
  waitpid(pid_, &status, 0);
  ended_ = status;
  holdOutput(false);
  reader_.join();
  return status;
}

// Each waits until the change has taken effect.
void RelayProcess::freeze() {
  if (frozen_) return;
  kill(pid_, SIGSTOP);
  int status = 0;
  waitpid(pid_, &status, WUNTRACED);
  frozen_ = true;
}

void RelayProcess::thaw() {
  if (!frozen_) return;
  kill(pid_, SIGCONT);
  int status = 0;
  waitpid(pid_, &status, WCONTINUED);
  frozen_ = false;
}

std::vector<std::string> RelayProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t RelayProcess::count(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::ranges::count_if(lines_, [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

bool RelayProcess::waitForLine(const std::string& text, std::chrono::milliseconds limit, std::size_t times) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos && ++seen >= times) return true;
    return false;
  });
}

void RelayProcess::holdOutput(bool hold) {
  std::lock_guard lock(mutex_);
  held_ = hold;
  changed_.notify_all();
}

std::chrono::milliseconds RelayProcess::cpuTime() const {
  // Fields 14 and 15 of /proc/PID/stat, after the command name in parentheses.
  std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 13; ++i) fields >> field;
  long long user = 0, system = 0;
  fields >> user >> system;
  const long ticks = sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds((user + system) * 1000 / ticks);
}

}  // namespace orvalis::testing
