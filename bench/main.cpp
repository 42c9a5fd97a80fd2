// orvalis-bench MODE [options]: prints the figures of one benchmark mode.
#include <cstdio>
#include <string>

#include "registry.h"

int main(int argc, char** argv) {
  const auto& modes = bench::modes();
  if (argc >= 2) {
    if (auto it = modes.find(argv[1]); it != modes.end()) return it->second(argc - 1, argv + 1);
  }
  std::string names;
  for (const auto& [name, fn] : modes) names += (names.empty() ? "" : " | ") + name;
  std::fprintf(stderr, "usage: orvalis-bench (%s) [options]\n", names.c_str());
  return 2;
}
