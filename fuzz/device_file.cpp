// The device-file reader after unsealing. The input is the plaintext that the
// data protection hands back; a pass-through protection puts it in the device
// file, so every input reaches the list reader and the store's checks.
//
// Properties: the store opens exactly when the list reads and every key is 32
// bytes, with the list as read; a list that reads encodes and reads back to
// itself, and encoding it again gives the same text.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "check.h"
#include "store/store.h"

namespace {

using namespace orvalis;

class PassThrough final : public DataProtection {
 public:
  Result<SecretBytes> protect(std::span<const std::uint8_t> plaintext) const override {
    return SecretBytes(plaintext.begin(), plaintext.end());
  }
  Result<SecretBytes> unprotect(std::span<const std::uint8_t> blob) const override {
    return SecretBytes(blob.begin(), blob.end());
  }
};

// One configuration folder for the whole run, in memory where there is /dev/shm.
const std::filesystem::path& configRoot() {
  static const std::filesystem::path root = [] {
    std::string pattern = (std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                              : std::filesystem::temp_directory_path()) /
                          "orvalis-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    std::atexit([] { std::filesystem::remove_all(configRoot()); });
    return std::filesystem::path(pattern);
  }();
  return root;
}

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;  // an empty file is refused before it is unsealed
  const std::span<const std::uint8_t> plaintext(data, size);
  const std::filesystem::path& root = configRoot();
  std::filesystem::create_directories(storeDirectory(root));
  writeFile(storeDirectory(root) / "devices.v1", plaintext);

  const auto store = load(root, std::make_shared<PassThrough>());
  const auto devices = decodeDevices(asText(plaintext));
  if (!devices) {
    FUZZ_CHECK(!store.has_value() && store.error() == devices.error());
    return 0;
  }
  bool keysFit = true;
  for (const auto& device : *devices) keysFit = keysFit && device.Key.size() == kDeviceKeySize;
  FUZZ_CHECK(store.has_value() == keysFit);
  if (store) FUZZ_CHECK(store->Devices() == *devices);
  if (!store) FUZZ_CHECK(store.error() == kInvalidCredential);

  const SecretText json = encodeDevices(*devices);
  const auto again = decodeDevices(json);
  FUZZ_CHECK(again.has_value() && *again == *devices);
  FUZZ_CHECK(encodeDevices(*again) == json);
  return 0;
}
