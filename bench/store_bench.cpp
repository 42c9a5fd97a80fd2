// orvalis-bench store [rounds]: time of loading and of writing a sealed list of
// twelve devices (the write includes its two flushes to stable storage).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/linux/user_seal.h"
#include "registry.h"
#include "store/store.h"

namespace {

int runStore(int argc, char** argv) {
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 50;
  std::string pattern = (std::filesystem::temp_directory_path() / "orvalis-bench-XXXXXX").string();
  const std::filesystem::path root = ::mkdtemp(pattern.data());
  auto seal = std::make_shared<orvalis::platform::UserSeal>(orvalis::platform::sealKeyFile(orvalis::storeDirectory(root)));
  auto store = orvalis::load(root, seal);
  if (!store) {
    std::fprintf(stderr, "load: %s\n", store.error().text.c_str());
    return 1;
  }
  std::vector<orvalis::Device> devices;
  for (int i = 0; i < 12; ++i) {
    devices.push_back({"Device " + std::to_string(i), orvalis::SecretBytes(32, static_cast<std::uint8_t>(i))});
  }

  using Clock = std::chrono::steady_clock;
  Clock::duration writing{}, loading{};
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (!store->write(devices)) return 1;
    writing += Clock::now() - start;
    // One store at a time holds the folder: the next load follows the last.
    store = orvalis::fail("closed");
    start = Clock::now();
    store = orvalis::load(root, seal);
    if (!store) return 1;
    loading += Clock::now() - start;
  }
  std::filesystem::remove_all(root);
  auto micros = [&](Clock::duration total) { return std::chrono::duration<double, std::micro>(total).count() / rounds; };
  std::printf("store: %d rounds, 12 devices: write %.1f us, load %.1f us\n", rounds, micros(writing), micros(loading));
  return 0;
}

const bool registered = bench::registerBench("store", runStore);

}  // namespace
