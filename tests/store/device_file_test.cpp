// The device file through the system's own file services, with a stand-in
// for the sealing, so that the same cases run on every system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "store/files.h"
#include "store/store.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reversible and checked, like a real seal: a marker byte, then the bytes
// flipped; anything without the marker is refused.
class FlippingSeal : public DataProtection {
 public:
  Result<SecretBytes> protect(std::span<const std::uint8_t> plaintext) const override {
    SecretBytes blob{0xA5};
    for (const auto byte : plaintext) blob.push_back(static_cast<std::uint8_t>(~byte));
    return blob;
  }
  Result<SecretBytes> unprotect(std::span<const std::uint8_t> blob) const override {
    if (blob.empty() || blob[0] != 0xA5) return fail("not sealed here");
    SecretBytes plaintext;
    for (const auto byte : blob.subspan(1)) plaintext.push_back(static_cast<std::uint8_t>(~byte));
    return plaintext;
  }
};

std::set<fs::path> entries(const fs::path& dir) {
  std::set<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

void writeFile(const fs::path& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }

std::string plaintextOf(const fs::path& path) {
  auto data = files::readIfExists(path);
  if (!data || !*data) return "(no file)";
  auto plaintext = FlippingSeal().unprotect(**data);
  return plaintext ? std::string(asText(*plaintext)) : "(not sealed)";
}

const SecretBytes kKeyA(32, 0x11);
const SecretBytes kKeyB(32, 0x22);
constexpr std::string_view kJsonA = R"([{"Name":"A","Key":"ERERERERERERERERERERERERERERERERERERERERERE="}])";

class DeviceFile : public ::testing::Test {
 protected:
  // A root whose name is outside ASCII, as a user's profile folder may be.
  fs::path root() const { return temp_.path() / fs::path(u8"Zo\u00eb \U0001F600"); }
  fs::path dir() const { return storeDirectory(root()); }
  fs::path file() const { return dir() / "devices.v1"; }
  Result<Store> open() const { return load(root(), std::make_shared<FlippingSeal>()); }

  TempDir temp_;
};

TEST_F(DeviceFile, IsWrittenSealedAndReadBackUnderAFolderMadeOnLoad) {
  auto store = open();
  ASSERT_TRUE(store) << store.error().text;
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_EQ(entries(dir()), (std::set<fs::path>{".lock"}));
  EXPECT_EQ(store->Path(), file());

  ASSERT_TRUE(store->write({{"A", kKeyA}}));
  EXPECT_EQ(plaintextOf(file()), kJsonA);
  // Every write replaces the whole file and leaves nothing else behind.
  const std::vector<Device> two{{"A", kKeyA}, {"B \xC3\xA9", kKeyB}};
  ASSERT_TRUE(store->write(two));
  EXPECT_EQ(store->Devices(), two);
  EXPECT_EQ(entries(dir()), (std::set<fs::path>{".lock", "devices.v1"}));

  store = fail("closed");
  auto again = open();
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->Devices(), two);
}

TEST_F(DeviceFile, AnEmptyOrForeignFileFailsTheLoad) {
  ASSERT_TRUE(files::makeDirectories(dir(), 0700));
  writeFile(file(), "");
  auto empty = open();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), kEmptyRecord);
  writeFile(file(), "not a sealed list");
  EXPECT_FALSE(open());
}

TEST_F(DeviceFile, OneStoreAtATimeAndLoadClearsWhatACrashLeft) {
  auto first = open();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write({{"A", kKeyA}}));
  // As if the first were writing right now: its temporary file must survive.
  writeFile(dir() / ".devices-4242", "in flight");

  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kStoreInUse);
  EXPECT_TRUE(fs::exists(dir() / ".devices-4242"));

  first = fail("closed");
  writeFile(dir() / "devices-notes", "not ours to remove");
  auto third = open();
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(third->Devices(), (std::vector<Device>{{"A", kKeyA}}));
  EXPECT_EQ(entries(dir()), (std::set<fs::path>{".lock", "devices.v1", "devices-notes"}));
}

TEST_F(DeviceFile, AFailedReplaceChangesNothing) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::vector<Device> saved{{"A", kKeyA}};
  ASSERT_TRUE(store->write(saved));
  // A non-empty folder where the file should go cannot be replaced.
  fs::rename(file(), temp_.path() / "aside");
  fs::create_directories(file() / "inside");
  const auto before = entries(dir());

  EXPECT_FALSE(store->write({{"A", kKeyA}, {"B", kKeyB}}));
  EXPECT_EQ(store->Devices(), saved);
  EXPECT_EQ(entries(dir()), before);
}

#ifdef _WIN32
// Another program that holds the file open without letting it be replaced.
TEST_F(DeviceFile, AReplaceRefusedByAnotherOpenHandleChangesNothing) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::vector<Device> saved{{"A", kKeyA}};
  ASSERT_TRUE(store->write(saved));
  HANDLE held = ::CreateFileW(file().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto before = entries(dir());

  EXPECT_FALSE(store->write({{"A", kKeyA}, {"B", kKeyB}}));
  EXPECT_EQ(store->Devices(), saved);
  EXPECT_EQ(entries(dir()), before);
  ::CloseHandle(held);
  EXPECT_EQ(plaintextOf(file()), kJsonA);
}
#endif

}  // namespace
}  // namespace orvalis
