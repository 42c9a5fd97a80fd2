#include "relay_bench_files.h"

#include <sys/resource.h>

#include <cstdlib>
#include <system_error>

unsigned long long raiseOpenFileLimit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur;
}

TempFolder::TempFolder(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool makeCerts(const std::string& dir, bool quiet) {
  const auto script = std::filesystem::path(ORVALIS_SOURCE_DIR) / "scripts/make-certs.sh";
  const std::string command = "bash '" + script.string() + "' '" + dir + "'" + (quiet ? " >/dev/null" : "");
  return std::system(command.c_str()) == 0;
}

std::filesystem::path defaultRelayProgram() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "programs" / "orvalis-relay";
}
