#include "store/store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "platform/linux/user_seal.h"
#include "store/files.h"
#include "support/temp_dir.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

SecretBytes keyOf(std::size_t size, std::uint8_t fill) { return SecretBytes(size, fill); }

std::set<std::string> entryNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

Bytes readFile(const fs::path& path) {
  auto data = files::readIfExists(path);
  return data && *data ? **data : Bytes{};
}

void writeFile(const fs::path& path, std::span<const std::uint8_t> data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}

unsigned modeOf(const fs::path& path) {
  struct stat info{};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

class StoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return storeDirectory(temp_.path()); }
  fs::path file() const { return dir() / "devices.v1"; }
  std::shared_ptr<platform::UserSeal> seal() const {
    return std::make_shared<platform::UserSeal>(platform::sealKeyFile(dir()));
  }
  Result<Store> open() const { return load(temp_.path(), seal()); }
  // Lets go of the folder, as the end of a run does.
  static void close(Result<Store>& store) { store = fail("closed"); }
  // Seals `json` as the device file, as if an earlier run had written it.
  void plant(std::string_view json) const {
    ASSERT_TRUE(files::makeDirectories(dir(), 0700));
    auto sealed = crypt(*seal(), asBytes(json), true);
    ASSERT_TRUE(sealed);
    writeFile(file(), *sealed);
  }

  TempDir temp_;
};

TEST_F(StoreTest, WithoutAFileTheListIsEmptyAndOnlyTheFolderIsMade) {
  auto store = open();
  ASSERT_TRUE(store) << store.error().text;
  EXPECT_TRUE(store->Devices().empty());
  EXPECT_EQ(store->Path(), file());
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_EQ(modeOf(dir()), 0700u);
  // Only the lock that marks the folder as taken.
  EXPECT_EQ(entryNames(dir()), (std::set<std::string>{".lock"}));
}

TEST_F(StoreTest, WritesTheExactSealedJsonAndReadsItBack) {
  auto store = open();
  ASSERT_TRUE(store);
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  const std::vector<Device> devices{{"Anna's \"iPad\" <1>", key}, {"Mac \xC3\xA9t\xC3\xA9", keyOf(32, 0xff)}};
  ASSERT_TRUE(store->write(devices));
  EXPECT_EQ(store->Devices(), devices);

  auto plaintext = crypt(*seal(), readFile(file()), false);
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(asText(*plaintext),
            "[{\"Name\":\"Anna's \\\"iPad\\\" \\u003c1\\u003e\",\"Key\":\"AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tk=\"},"
            "{\"Name\":\"Mac \xC3\xA9t\xC3\xA9\",\"Key\":\"//////////////////////////////////////////8=\"}]");
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(entryNames(dir()), (std::set<std::string>{"devices.v1", ".seal-key", ".lock"}));

  close(store);
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Devices(), devices);
}

TEST_F(StoreTest, RemovingTheLastDeviceWritesAnEmptyArray) {
  plant(R"([{"Name":"A","Key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}])");
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->Devices().size(), 1u);
  ASSERT_TRUE(store->write({}));
  auto plaintext = crypt(*seal(), readFile(file()), false);
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(asText(*plaintext), "[]");
  close(store);
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Devices().empty());
}

TEST_F(StoreTest, MoreThanTwelveDevicesLoadUnchanged) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<Device> devices;
  for (int i = 0; i < 13; ++i) devices.push_back({"device " + std::to_string(i), keyOf(32, static_cast<std::uint8_t>(i))});
  ASSERT_TRUE(store->write(devices));
  close(store);
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Devices(), devices);
}

constexpr std::string_view kGoodKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";

TEST_F(StoreTest, LooseFormsAreRead) {
  struct Case {
    std::string json;
    std::vector<Device> devices;
  } cases[] = {
      {"null", {}},
      {"[]", {}},
      {" [ { \"name\" : \"a\" , \"KEY\" : \"" + std::string(kGoodKey) + "\" , \"Extra\" : [1, {}] } ] ",
       {{"a", keyOf(32, 1)}}},
      {"[{\"Key\":\"" + std::string(kGoodKey) + "\"}]", {{"", keyOf(32, 1)}}},
      {"[{\"Name\":null,\"Key\":\"" + std::string(kGoodKey) + "\"}]", {{"", keyOf(32, 1)}}},
  };
  for (const auto& c : cases) {
    plant(c.json);
    auto store = open();
    ASSERT_TRUE(store) << c.json << ": " << store.error().text;
    EXPECT_EQ(store->Devices(), c.devices) << c.json;
  }
}

TEST_F(StoreTest, EveryKeyMustBeThirtyTwoBytes) {
  const std::string first = "{\"Name\":\"ok\",\"Key\":\"" + std::string(kGoodKey) + "\"},";
  const std::string cases[] = {
      "[" + first + "{\"Name\":\"short\",\"Key\":\"" + base64Encode(keyOf(31, 2)) + "\"}]",
      "[" + first + "{\"Name\":\"long\",\"Key\":\"" + base64Encode(keyOf(33, 2)) + "\"}]",
      "[" + first + "{\"Name\":\"none\"}]",
      "[" + first + "{\"Name\":\"null\",\"Key\":null}]",
      "[" + first + "null]",
  };
  for (const auto& json : cases) {
    plant(json);
    auto store = open();
    ASSERT_FALSE(store) << json;
    EXPECT_EQ(store.error(), kInvalidCredential) << json;
  }
}

TEST_F(StoreTest, MalformedListsFail) {
  for (const char* json : {"{}", "[1]", "[{\"Name\":5}]", "[{\"Key\":\"not base64\"}]", "[", "[] x"}) {
    plant(json);
    EXPECT_FALSE(open()) << json;
  }
}

TEST_F(StoreTest, AnEmptyFileIsAnEmptyRecord) {
  ASSERT_TRUE(files::makeDirectories(dir(), 0700));
  writeFile(file(), Bytes{});
  auto store = open();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), kEmptyRecord);
}

TEST_F(StoreTest, AlteredOrForeignBlobsFail) {
  plant("[]");
  const Bytes sealed = readFile(file());
  // The format tag, the nonce, the ciphertext and the tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{4}, std::size_t{16}, sealed.size() - 1}) {
    Bytes altered = sealed;
    altered[at] ^= 0x01;
    writeFile(file(), altered);
    EXPECT_FALSE(open()) << "byte " << at;
  }
  writeFile(file(), Bytes(sealed.begin(), sealed.end() - 1));
  EXPECT_FALSE(open());

  TempDir other;
  ASSERT_TRUE(files::makeDirectories(storeDirectory(other.path()), 0700));
  auto foreign = crypt(platform::UserSeal(platform::sealKeyFile(storeDirectory(other.path()))), asBytes("[]"), true);
  ASSERT_TRUE(foreign);
  writeFile(file(), *foreign);
  EXPECT_FALSE(open());
}

TEST_F(StoreTest, AFailedRenameChangesNothing) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::vector<Device> saved{{"kept", keyOf(32, 3)}};
  ASSERT_TRUE(store->write(saved));
  // A non-empty directory where the file should go cannot be renamed over.
  fs::rename(file(), temp_.path() / "aside");
  fs::create_directories(file() / "inside");
  const auto before = entryNames(dir());

  EXPECT_FALSE(store->write({{"kept", keyOf(32, 3)}, {"new", keyOf(32, 4)}}));
  EXPECT_EQ(store->Devices(), saved);
  EXPECT_EQ(entryNames(dir()), before);
  EXPECT_EQ(entryNames(file()), (std::set<std::string>{"inside"}));
}

TEST_F(StoreTest, NoConfigurationRootFails) { EXPECT_FALSE(load({}, seal())); }

TEST_F(StoreTest, OneStoreAtATimeHoldsTheFolder) {
  auto first = open();
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(first->write({{"A", keyOf(32, 1)}}));
  // As if the first were writing right now: its temporary file must survive.
  writeFile(dir() / ".devices-4242", asBytes("in flight"));

  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kStoreInUse);
  EXPECT_TRUE(fs::exists(dir() / ".devices-4242"));

  // A second copy of the host is another process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = load(temp_.path(), seal());
    ::_exit(!store && store.error() == kStoreInUse ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  close(first);
  auto third = open();
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(third->Devices(), (std::vector<Device>{{"A", keyOf(32, 1)}}));
}

TEST_F(StoreTest, LoadRemovesTemporaryFilesThatACrashLeft) {
  plant("[]");
  // A crash between creating and renaming left an older list, with the key
  // of a device removed since.
  auto older = crypt(*seal(), asBytes(R"([{"Name":"gone","Key":")" + std::string(kGoodKey) + "\"}]"), true);
  ASSERT_TRUE(older);
  writeFile(dir() / ".devices-1234567", *older);
  writeFile(dir() / ".devices-", *older);
  writeFile(dir() / "devices-notes", asBytes("not ours to remove"));

  auto store = open();
  ASSERT_TRUE(store) << store.error().text;
  EXPECT_EQ(entryNames(dir()), (std::set<std::string>{"devices.v1", ".seal-key", ".lock", "devices-notes"}));
}

// Rights are the user's: a refused load says what is wrong and changes nothing.
// A folder that others may only read is made private and the load goes on.
TEST_F(StoreTest, AKeyOrFolderOthersCanReachIsRefusedAndLeftAsItIs) {
  const fs::path key = platform::sealKeyFile(dir());
  struct Case {
    unsigned folder;
    unsigned key;
    std::optional<Error> refusal;
    unsigned folderAfter;
  } cases[] = {
      {0700, 0644, kSealKeyOpenToOthers, 0700},    {0700, 0640, kSealKeyOpenToOthers, 0700},
      {0700, 0602, kSealKeyOpenToOthers, 0700},    {0700, 0610, kSealKeyOpenToOthers, 0700},
      {0730, 0600, kSealFolderOpenToOthers, 0730}, {0702, 0600, kSealFolderOpenToOthers, 0702},
      {0777, 0600, kSealFolderOpenToOthers, 0777}, {0755, 0644, kSealKeyOpenToOthers, 0755},
      {0755, 0600, std::nullopt, 0700},            {0704, 0600, std::nullopt, 0700},
      {0750, 0400, std::nullopt, 0700},            {0711, 0600, std::nullopt, 0711},
      {0700, 0400, std::nullopt, 0700},
  };
  for (const bool withDevices : {true, false}) {
    plant("[]");
    if (!withDevices) fs::remove(file());
    for (const auto& c : cases) {
      ASSERT_EQ(::chmod(dir().c_str(), c.folder), 0);
      ASSERT_EQ(::chmod(key.c_str(), c.key), 0);
      const auto before = entryNames(dir());
      auto store = open();
      const std::string name = std::to_string(c.folder) + "/" + std::to_string(c.key);
      if (c.refusal) {
        ASSERT_FALSE(store) << name;
        EXPECT_EQ(store.error(), *c.refusal) << name;
        EXPECT_EQ(entryNames(dir()), before) << name;
      } else {
        EXPECT_TRUE(store) << name << ": " << store.error().text;
      }
      EXPECT_EQ(modeOf(dir()), c.folderAfter) << name;
      EXPECT_EQ(modeOf(key), c.key) << name;
    }
    ASSERT_EQ(::chmod(dir().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  }
}

TEST_F(StoreTest, AKeyOrFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  const fs::path key = platform::sealKeyFile(dir());
  const uid_t other = 65534;
  plant("[]");
  for (const fs::path& path : {key, dir()}) {
    ASSERT_EQ(::chown(path.c_str(), other, static_cast<gid_t>(-1)), 0);
    auto store = open();
    ASSERT_FALSE(store) << path;
    EXPECT_EQ(store.error(), kSealKeyNotOwned) << path;
    ASSERT_EQ(::chown(path.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  }
  EXPECT_TRUE(open());
}

TEST_F(StoreTest, AMissingKeyBesideADeviceFileFailsAndWritesNothing) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write({{"A", keyOf(32, 1)}}));
  close(store);
  fs::remove(platform::sealKeyFile(dir()));
  const auto before = entryNames(dir());
  const Bytes sealed = readFile(file());

  auto again = open();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kSealKeyMissing);
  EXPECT_EQ(entryNames(dir()), before);
  EXPECT_EQ(readFile(file()), sealed);
}

TEST(Crypt, EmptyInputIsAnEmptyRecordBothWays) {
  TempDir temp;
  platform::UserSeal seal(temp.path() / ".seal-key");
  EXPECT_EQ(crypt(seal, {}, true).error(), kEmptyRecord);
  EXPECT_EQ(crypt(seal, {}, false).error(), kEmptyRecord);
}

TEST(UserSeal, FirstRunsAtOnceAgreeOnOneKey) {
  TempDir temp;
  const auto keyFile = temp.path() / ".seal-key";
  std::vector<Result<SecretBytes>> blobs(8);
  {
    std::vector<std::jthread> runs;
    for (auto& blob : blobs) runs.emplace_back([&] { blob = platform::UserSeal(keyFile).protect(asBytes("same")); });
  }
  for (const auto& blob : blobs) {
    ASSERT_TRUE(blob);
    auto opened = platform::UserSeal(keyFile).unprotect(*blob);
    ASSERT_TRUE(opened);
    EXPECT_EQ(asText(*opened), "same");
  }
  EXPECT_EQ(modeOf(keyFile), 0600u);
  EXPECT_EQ(readFile(keyFile).size(), 32u);
  EXPECT_EQ(entryNames(temp.path()), (std::set<std::string>{".seal-key"}));
}

}  // namespace
}  // namespace orvalis
