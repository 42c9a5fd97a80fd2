#include "support/relay_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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

RelayProcess::RelayProcess(const std::vector<std::string>& options) {
  const auto& certs = testCertDir();
  std::vector<std::string> args = {relayProgram().string(), "--listen", "127.0.0.1:0",
                                   "--cert", certs + "/server.pem", "--key", certs + "/server.key"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start orvalis-relay");
  }
  reader_ = std::thread([this, fd = out[0]] {
    std::string pending;
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, end));
        changed_.notify_all();
      }
    }
    close(fd);
  });
  if (!waitForLine("listening on 127.0.0.1:")) throw std::runtime_error("orvalis-relay did not start");
  const auto first = lines().front();
  port_ = static_cast<std::uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));
}

RelayProcess::~RelayProcess() {
  kill(pid_, SIGTERM);
  if (frozen_) kill(pid_, SIGCONT);
  int status = 0;
  waitpid(pid_, &status, 0);
  reader_.join();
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

bool RelayProcess::waitForLine(const std::string& text, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  });
}

}  // namespace orvalis::testing
