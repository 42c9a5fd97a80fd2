#include "link/sctp_plugin.h"

#include <dlfcn.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace orvalis {

// Outcomes by name in failure messages.
void PrintTo(SctpPlugin outcome, std::ostream* out) {
  static constexpr const char* kNames[] = {"tuned", "absent", "missing", "untrusted",
                                           "notTheBuilt", "systemChanged", "loadFailed"};
  *out << kNames[static_cast<int>(outcome)];
}

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // nobody

TunedSctpBuild builtPlugin() {
  auto build = tunedSctpBuild();
  if (!build) ADD_FAILURE() << "this build rebuilds no SCTP plugin";
  return build.value_or(TunedSctpBuild{});
}

// The file mapped at ADDRESS in this process, as /proc/self/maps names it.
std::string mappingOf(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::string perms, offset, device, inode, name;
    fields >> std::hex >> start >> dash >> end >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    if (start <= at && at < end) return name;
  }
  return {};
}

// The file whose code the element NAME runs: where its class's property
// setter lies (the element is loaded for that).
std::string codeFileOf(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (!factory) return {};
  auto* loaded = GST_ELEMENT_FACTORY(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)));
  gst_object_unref(factory);
  if (!loaded) return {};
  const GType type = gst_element_factory_get_element_type(loaded);
  gst_object_unref(loaded);
  auto* elementClass = static_cast<GObjectClass*>(g_type_class_ref(type));
  const std::string file = mappingOf(reinterpret_cast<const void*>(elementClass->set_property));
  g_type_class_unref(elementClass);
  return file;
}

// The registry's SCTP plugin now (the registry holds it; only its identity is
// of use).
const GstPlugin* registeredSctpPlugin() {
  GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "sctp");
  if (plugin) gst_object_unref(plugin);
  return plugin;
}

bool marked(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

TEST(SctpPlugin, TheRebuiltPluginCarriesTheDataChannels) {
  ASSERT_TRUE(tunedSctpBuild()) << "this build rebuilds no SCTP plugin";
  EXPECT_EQ(initGStreamer(), SctpPlugin::tuned);
  // Loaded from the sealed copy of the checked bytes, not from the file.
  for (const char* element : {"sctpenc", "sctpdec"}) {
    EXPECT_TRUE(codeFileOf(element).starts_with("/memfd:libgstsctp.so")) << element << ": " << codeFileOf(element);
  }
}

// A shared object of someone else's in place of the rebuilt plugin, in a
// folder and file that pass every check of ownership: its bytes are not the
// build's, so it never runs, and the registry keeps what it had.
TEST(SctpPlugin, APlantedPluginIsNeverLoaded) {
  gst_init(nullptr, nullptr);
  testing::TempDir dir;
  const auto mark = dir.path() / "mark";
  ASSERT_EQ(::setenv("ORVALIS_PLANTED_MARK", mark.c_str(), 1), 0);
  auto build = builtPlugin();
  build.plugin = dir.path() / "libgstsctp.so";
  fs::copy_file(ORVALIS_PLANTED_PLUGIN, build.plugin);

  const GstPlugin* before = registeredSctpPlugin();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(preferTunedSctpPlugin(build), SctpPlugin::notTheBuilt);
  EXPECT_EQ(registeredSctpPlugin(), before);
  EXPECT_FALSE(marked(mark)) << "the planted plugin ran";
  EXPECT_NE(codeFileOf("sctpenc"), build.plugin.string());

  // The mark is what loading it leaves (loaded under its own name: the thread
  // checker tells libraries apart by name).
  void* planted = ::dlopen(ORVALIS_PLANTED_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(planted, nullptr);
  EXPECT_TRUE(marked(mark));
  ::dlclose(planted);
}

// Copies of the rebuilt plugin laid out in a fresh folder DIR (root's, or this
// user's, and private); each case returns the file to check.
TEST(SctpPlugin, OnlyTheBuiltBytesInFoldersOfRootOrTheUserLoad) {
  const auto build = builtPlugin();
  using Layout = std::function<fs::path(const fs::path& dir)>;
  const auto copyInto = [&](const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    fs::copy_file(build.plugin, folder / "libgstsctp.so");
    fs::permissions(folder / "libgstsctp.so", fs::perms(0644));
    return folder / "libgstsctp.so";
  };
  const auto chmod = [](const fs::path& path, unsigned mode) { fs::permissions(path, fs::perms(mode)); };
  const auto chown = [](const fs::path& path, uid_t user) { EXPECT_EQ(::lchown(path.c_str(), user, -1), 0); };
  struct Case {
    const char* name;
    Layout layout;
    SctpPlugin expected;
    bool asRoot = false;  // needs root to give files away
  } cases[] = {
      {"a copy in a private folder", [&](const fs::path& dir) { return copyInto(dir / "a"); }, SctpPlugin::tuned},
      {"its folder writable by others",
       [&](const fs::path& dir) {
         const auto file = copyInto(dir / "a");
         chmod(dir / "a", 0757);
         return file;
       },
       SctpPlugin::untrusted},
      {"its folder writable by its group",
       [&](const fs::path& dir) {
         const auto file = copyInto(dir / "a");
         chmod(dir / "a", 0775);
         return file;
       },
       SctpPlugin::untrusted},
      {"a folder higher up writable by others",
       [&](const fs::path& dir) {
         const auto file = copyInto(dir / "a" / "b");
         chmod(dir / "a", 0777);
         return file;
       },
       SctpPlugin::untrusted},
      {"the file writable by others",
       [&](const fs::path& dir) {
         const auto file = copyInto(dir / "a");
         chmod(file, 0646);
         return file;
       },
       SctpPlugin::untrusted},
      {"the file writable by its group",
       [&](const fs::path& dir) {
         const auto file = copyInto(dir / "a");
         chmod(file, 0664);
         return file;
       },
       SctpPlugin::untrusted},
      {"the file a symbolic link to a good copy",
       [&](const fs::path& dir) {
         copyInto(dir / "a");
         fs::create_symlink(dir / "a" / "libgstsctp.so", dir / "libgstsctp.so");
         return dir / "libgstsctp.so";
       },
       SctpPlugin::untrusted},
      {"a folder on the way a symbolic link to a good folder",
       [&](const fs::path& dir) {
         copyInto(dir / "a");
         fs::create_directory_symlink(dir / "a", dir / "link");
         return dir / "link" / "libgstsctp.so";
       },
       SctpPlugin::tuned},
      {"a folder in place of the file",
       [&](const fs::path& dir) {
         fs::create_directories(dir / "a" / "libgstsctp.so");
         return dir / "a" / "libgstsctp.so";
       },
       SctpPlugin::untrusted},
      {"a file where its folder should be",
       [&](const fs::path& dir) {
         std::ofstream(dir / "a") << "a";
         return dir / "a" / "libgstsctp.so";
       },
       SctpPlugin::untrusted},
      {"no file", [&](const fs::path& dir) { return dir / "a" / "libgstsctp.so"; }, SctpPlugin::missing},
      {"one byte changed",
       [&](const fs::path& dir) {
         const auto file = copyInto(dir / "a");
         std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
         bytes.seekp(4096);
         bytes.put('\x5a');
         return file;
       },
       SctpPlugin::notTheBuilt},
      {"the planted object",
       [&](const fs::path& dir) {
         fs::create_directories(dir / "a");
         fs::copy_file(ORVALIS_PLANTED_PLUGIN, dir / "a" / "libgstsctp.so");
         return dir / "a" / "libgstsctp.so";
       },
       SctpPlugin::notTheBuilt},
      {"a sticky folder of root's that all may write to, as /tmp",
       [&](const fs::path& dir) {
         const auto file = copyInto(dir / "tmp" / "a");
         chmod(dir / "tmp", 01777);
         return file;
       },
       SctpPlugin::tuned, true},
      {"another user's folder in a sticky folder of root's",
       [&](const fs::path& dir) {
         const auto file = copyInto(dir / "tmp" / "a");
         chmod(dir / "tmp", 01777);
         chown(dir / "tmp" / "a", kOtherUser);
         return file;
       },
       SctpPlugin::untrusted, true},
      {"a sticky folder of another user's that all may write to",
       [&](const fs::path& dir) {
         const auto file = copyInto(dir / "tmp");
         chmod(dir / "tmp", 01777);
         chown(dir / "tmp", kOtherUser);
         return file;
       },
       SctpPlugin::untrusted, true},
      {"another user's folder higher up",
       [&](const fs::path& dir) {
         const auto file = copyInto(dir / "a" / "b");
         chown(dir / "a", kOtherUser);
         return file;
       },
       SctpPlugin::untrusted, true},
      {"another user's file",
       [&](const fs::path& dir) {
         const auto file = copyInto(dir / "a");
         chown(file, kOtherUser);
         return file;
       },
       SctpPlugin::untrusted, true},
  };
  for (const auto& c : cases) {
    if (c.asRoot && ::geteuid() != 0) continue;
    testing::TempDir dir;
    const auto file = c.layout(dir.path());
    EXPECT_EQ(checkTunedSctpPlugin(file, build.sha256), c.expected) << c.name;
  }
}

// A copy of the rebuilt plugin whose record no longer describes the system's
// plugin: what the host finds after a security update of the package.
TEST(SctpPlugin, ASystemPluginOtherThanTheRecordedOneIsKept) {
  gst_init(nullptr, nullptr);
  const auto built = builtPlugin();
  std::istringstream in(built.systemRecord);
  std::string path;
  long long size = 0, mtime = 0;
  ASSERT_TRUE(in >> path >> size >> mtime);
  testing::TempDir dir;
  // Another file, which its record describes truly.
  const auto other = dir.path() / "other.so";
  std::ofstream(other) << "other";
  struct stat status {};
  ASSERT_EQ(::stat(other.c_str(), &status), 0);

  const std::string records[] = {
      path + ' ' + std::to_string(size) + ' ' + std::to_string(mtime - 1),  // the package was updated
      other.string() + ' ' + std::to_string(status.st_size) + ' ' + std::to_string(status.st_mtim.tv_sec),
      "",
  };
  auto build = built;
  build.plugin = dir.path() / "libgstsctp.so";
  fs::copy_file(built.plugin, build.plugin);
  const GstPlugin* before = registeredSctpPlugin();
  ASSERT_NE(before, nullptr);
  for (const auto& record : records) {
    build.systemRecord = record;
    EXPECT_EQ(preferTunedSctpPlugin(build), SctpPlugin::systemChanged) << record;
    EXPECT_EQ(registeredSctpPlugin(), before) << record;
  }
}

TEST(SctpPlugin, EveryRefusalSaysWhyInItsOwnWords) {
  EXPECT_TRUE(sctpPluginNote(SctpPlugin::tuned).empty());
  EXPECT_TRUE(sctpPluginNote(SctpPlugin::absent).empty());
  const SctpPlugin refusals[] = {SctpPlugin::missing, SctpPlugin::untrusted, SctpPlugin::notTheBuilt,
                                 SctpPlugin::systemChanged, SctpPlugin::loadFailed};
  for (const auto a : refusals) {
    EXPECT_FALSE(sctpPluginNote(a).empty());
    for (const auto b : refusals) {
      if (a != b) {
        EXPECT_NE(sctpPluginNote(a), sctpPluginNote(b));
      }
    }
  }
}

TEST(SystemPluginRecord, MatchesOnlyTheFileItDescribes) {
  testing::TempDir dir;
  const auto file = dir.path() / "a plugin.so";  // a space in the path too
  std::ofstream(file) << "twelve bytes";
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  const std::string path = file.string();
  const auto size = std::to_string(status.st_size);
  const auto mtime = std::to_string(status.st_mtim.tv_sec);
  const auto older = std::to_string(status.st_mtim.tv_sec - 1);

  struct Case {
    std::string record;
    bool unchanged;
  } cases[] = {
      {path + " " + size + " " + mtime, true},
      {path + " " + size + " " + mtime + "\n", true},
      {path + " 13 " + mtime, false},
      {path + " " + size + " " + older, false},
      {(dir.path() / "gone.so").string() + " " + size + " " + mtime, false},
      {path + " " + size + "x " + mtime, false},
      {path + " " + size, false},
      {" " + size + " " + mtime, false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto recorded = recordedSystemPlugin(c.record);
    EXPECT_EQ(recorded.has_value(), c.unchanged) << '"' << c.record << '"';
    if (recorded) {
      EXPECT_EQ(*recorded, file) << '"' << c.record << '"';
    }
  }
}

}  // namespace
}  // namespace orvalis
