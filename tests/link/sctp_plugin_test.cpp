#include "link/sctp_plugin.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

// The file behind the element factory NAME, as the registry knows it now.
std::string pluginFileOf(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (!factory) return {};
  std::string file;
  if (GstPlugin* plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(factory))) {
    if (const char* filename = gst_plugin_get_filename(plugin)) file = filename;
    gst_object_unref(plugin);
  }
  gst_object_unref(factory);
  return file;
}

TEST(SctpPlugin, TheRebuiltPluginCarriesTheDataChannels) {
  ASSERT_FALSE(tunedSctpPluginDir().empty()) << "this build rebuilds no SCTP plugin";
  EXPECT_EQ(initGStreamer(), SctpPlugin::tuned);
  const auto rebuilt = (tunedSctpPluginDir() / "libgstsctp.so").string();
  EXPECT_EQ(pluginFileOf("sctpenc"), rebuilt);
  EXPECT_EQ(pluginFileOf("sctpdec"), rebuilt);
}

// A copy of the rebuilt plugin whose record no longer describes the system's
// plugin: what the host finds after a security update of the package.
TEST(SctpPlugin, ASystemPluginOtherThanTheRecordedOneIsKept) {
  ASSERT_FALSE(tunedSctpPluginDir().empty()) << "this build rebuilds no SCTP plugin";
  gst_init(nullptr, nullptr);
  std::ifstream in(tunedSctpPluginDir() / "libgstsctp.so.system");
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
  };
  fs::copy_file(tunedSctpPluginDir() / "libgstsctp.so", dir.path() / "libgstsctp.so");
  for (const auto& record : records) {
    std::ofstream(dir.path() / "libgstsctp.so.system") << record << '\n';
    EXPECT_EQ(preferTunedSctpPlugin(dir.path()), SctpPlugin::systemChanged) << record;
    EXPECT_NE(pluginFileOf("sctpenc"), (dir.path() / "libgstsctp.so").string()) << record;
  }
}

TEST(SctpPlugin, WithoutItsRecordThePluginIsNotLoaded) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "libgstsctp.so") << "not loaded";
  EXPECT_EQ(preferTunedSctpPlugin(dir.path()), SctpPlugin::absent);
  EXPECT_EQ(preferTunedSctpPlugin({}), SctpPlugin::absent);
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
