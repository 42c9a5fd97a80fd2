#pragma once
// What the benchmarks that start relays set up alike: the open-file limit,
// a folder of their own, the test certificates, the relay program.
#include <filesystem>
#include <string>

// Raises this process's open-file limit to its hard bound; the limit now.
unsigned long long raiseOpenFileLimit();

// A new folder under /tmp (`prefix` then six random characters), removed
// with everything in it when this goes. Empty path() when it could not be made.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A test authority and the relay's certificate in `dir`, by
// scripts/make-certs.sh (its output dropped when `quiet`).
bool makeCerts(const std::string& dir, bool quiet);

// The relay program beside this build's orvalis-bench.
std::filesystem::path defaultRelayProgram();
