#pragma once
// Benchmark modes of orvalis-bench register themselves by name:
//   static const bool registered = registerBench("frame", runFrame);
#include <map>
#include <string>

namespace bench {

using BenchMain = int (*)(int argc, char** argv);

inline std::map<std::string, BenchMain>& modes() {
  static std::map<std::string, BenchMain> all;
  return all;
}

inline bool registerBench(const char* name, BenchMain fn) {
  modes()[name] = fn;
  return true;
}

}  // namespace bench
