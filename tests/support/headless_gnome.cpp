#include "support/headless_gnome.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace orvalis::testing {

bool HeadlessGnome::required() {
  const char* require = std::getenv("ORVALIS_TEST_REQUIRE_WAYLAND");
  return require != nullptr && std::string(require) == "1";
}

std::string HeadlessGnome::missing() {
  for (const char* file : {"/usr/bin/mutter", "/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/dbus-daemon",
                           "/usr/bin/python3", "/usr/lib/x86_64-linux-gnu/gstreamer-1.0/libgstpipewire.so",
                           "/usr/lib/x86_64-linux-gnu/girepository-1.0/Gtk-3.0.typelib",
                           "/usr/lib/python3/dist-packages/gi/__init__.py"})
    if (::access(file, R_OK) != 0) return std::string("not installed: ") + file + " (scripts/install-deps.sh)";
  return {};
}

std::string HeadlessGnome::missingPortal() {
  for (const char* file : {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gnome"})
    if (::access(file, X_OK) != 0) return std::string("not installed: ") + file + " (scripts/install-deps.sh)";
  return missing();
}

HeadlessGnome::HeadlessGnome(Settings settings) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    error_ = "pipe";
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    error_ = "pipe";
    return;
  }
  std::string script = ORVALIS_HEADLESS_GNOME;
  std::string animate = settings.animate ? "ORVALIS_PROBE_ARGS=--animate" : "ORVALIS_PROBE_ARGS=";
  std::string plain = settings.plainUs ? "ORVALIS_PLAIN_US=1" : "ORVALIS_PLAIN_US=0";
  std::string portal = settings.portal ? "ORVALIS_PORTAL=1" : "ORVALIS_PORTAL=0";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(animate);
  env.push_back(plain);
  env.push_back(portal);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bash = "/bin/bash";
  std::vector<char*> argv{bash.data(), script.data(), nullptr};
  // Between fork and exec only async-signal-safe calls: the test has threads.
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    // Its own process group, so that whatever is left of it can be stopped at once.
    setpgid(0, 0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  if (pid_ < 0) {
    close(out[0]);
    error_ = "fork";
    return;
  }
  // The script prints READY (or FAILED/MISSING) once everything is up.
  std::string text;
  char chunk[1024];
  for (;;) {
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos && text.starts_with("READY")) break;
  }
  close(out[0]);
  std::istringstream words(text);
  std::string first;
  words >> first >> bus_ >> runtime_ >> display_ >> log_ >> commands_;
  if (first != "READY" || commands_.empty()) error_ = "headless GNOME did not start: " + text;
}

HeadlessGnome::~HeadlessGnome() {
  if (input_ >= 0) close(input_);
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::vector<std::string> HeadlessGnome::probeLines(std::size_t from) const {
  std::vector<std::string> lines;
  std::ifstream log(log_);
  std::string line;
  for (std::size_t i = 0; std::getline(log, line); ++i)
    if (i >= from) lines.push_back(line);
  return lines;
}

std::string HeadlessGnome::waitForProbe(const std::string& prefix, std::size_t from,
                                        std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    for (const auto& line : probeLines(from))
      if (line.starts_with(prefix)) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return {};
}

bool HeadlessGnome::probe(const std::string& command) {
  const std::size_t from = probeLines().size();
  const int fd = ::open(commands_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string line = command + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return written && !waitForProbe("DONE " + command, from).empty();
}

}  // namespace orvalis::testing
