#pragma once
// A fresh directory under the system's temporary folder, removed with
// everything in it at the end.
#include <cstdlib>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <random>
#endif

namespace orvalis::testing {

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // No mkdtemp: a random name, created exclusively, tried until one is free.
    std::random_device random;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() / ("orvalis-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(path_)) break;
    }
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "orvalis-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
#endif
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace orvalis::testing
