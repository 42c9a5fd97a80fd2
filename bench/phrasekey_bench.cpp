// phrasekey [--runs N]: the time of one pairing-key derivation (64 MiB Argon2id),
// and the resident memory left behind once the keys are returned.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pairing/phrase.h"
#include "registry.h"

namespace {

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

int runPhraseKey(int argc, char** argv) {
  int runs = 7;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(5, std::atoi(argv[i + 1]));
  const auto phrase = orvalis::NewPhrase();
  if (!phrase) return 1;
  const long before = residentKiB();
  std::vector<double> millis;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto key = orvalis::PhraseKey(*phrase);
    const auto end = std::chrono::steady_clock::now();
    if (!key || key->size() != 32) return 1;
    millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::ranges::sort(millis);
  std::printf("phrasekey median_ms=%.0f runs=%d retained_kib=%ld\n", millis[millis.size() / 2], runs, residentKiB() - before);
  return 0;
}

const bool registered = bench::registerBench("phrasekey", runPhraseKey);

}  // namespace
