#include "support/silent_names.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace orvalis::testing {
namespace {

const char* zone() { return std::getenv("ORVALIS_TEST_SILENT_ZONE"); }
const char* queryLog() { return std::getenv("ORVALIS_TEST_SILENT_LOG"); }

bool logged(const std::string& name) {
  std::ifstream log(queryLog());
  for (std::string line; std::getline(log, line);)
    if (line == name) return true;
  return false;
}

}  // namespace

bool silentNamesAvailable() { return zone() != nullptr && queryLog() != nullptr; }

std::string silentName(std::string_view label) {
  static std::atomic<int> next{0};
  return std::string(label) + "-" + std::to_string(getpid()) + "-" + std::to_string(++next) + "." + zone();
}

bool silentNameQueried(const std::string& name, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (logged(name)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orvalis::testing
