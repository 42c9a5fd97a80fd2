#include "link/sctp_plugin.h"

#include <gst/gst.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace orvalis {
namespace {

constexpr const char* kPluginFile = "libgstsctp.so";
constexpr const char* kRecordFile = "libgstsctp.so.system";

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

struct PluginRecord {
  std::string path;
  long long size = 0;
  long long mtime = 0;
};

std::optional<PluginRecord> parseRecord(std::string_view record) {
  while (!record.empty() && (record.back() == '\n' || record.back() == ' ')) record.remove_suffix(1);
  // The path may hold spaces; the two numbers after it do not.
  const auto mtimeAt = record.rfind(' ');
  if (mtimeAt == std::string_view::npos) return std::nullopt;
  const auto sizeAt = record.rfind(' ', mtimeAt - 1);
  if (sizeAt == std::string_view::npos || sizeAt == 0) return std::nullopt;
  PluginRecord parsed{std::string(record.substr(0, sizeAt))};
  if (!parseNumber(record.substr(sizeAt + 1, mtimeAt - sizeAt - 1), parsed.size) ||
      !parseNumber(record.substr(mtimeAt + 1), parsed.mtime))
    return std::nullopt;
  return parsed;
}

bool describesItsFile(const PluginRecord& record) {
  struct stat status {};
  if (::stat(record.path.c_str(), &status) != 0) return false;
  return status.st_size == record.size && status.st_mtim.tv_sec == record.mtime;
}

}  // namespace

std::filesystem::path tunedSctpPluginDir() {
#ifdef ORVALIS_SCTP_PLUGIN_DIR
  return ORVALIS_SCTP_PLUGIN_DIR;
#else
  return {};
#endif
}

std::optional<std::filesystem::path> recordedSystemPlugin(std::string_view record) {
  auto parsed = parseRecord(record);
  if (!parsed || !describesItsFile(*parsed)) return std::nullopt;
  return std::move(parsed->path);
}

SctpPlugin preferTunedSctpPlugin(const std::filesystem::path& dir) {
  if (dir.empty()) return SctpPlugin::absent;
  std::ifstream recordFile(dir / kRecordFile);
  if (!recordFile) return SctpPlugin::absent;
  const auto recorded = recordedSystemPlugin(std::string{std::istreambuf_iterator<char>(recordFile), {}});
  if (!recorded) return SctpPlugin::systemChanged;

  // The registry's SCTP plugin must be the very file the record names (by
  // identity: the registry may know it by another path, /lib for /usr/lib).
  GstRegistry* registry = gst_registry_get();
  GstPlugin* system = gst_registry_find_plugin(registry, "sctp");
  if (!system) return SctpPlugin::systemChanged;
  const char* filename = gst_plugin_get_filename(system);
  const std::string systemFile = filename ? filename : "";
  std::error_code ignored;
  if (!std::filesystem::equivalent(systemFile, *recorded, ignored)) {
    gst_object_unref(system);
    return SctpPlugin::systemChanged;
  }
  // Taken out of the registry first: loading a file of the same name over it
  // would keep the old record alive for good (GStreamer 1.22 takes a reference
  // in its look-up by file name and never drops it).
  gst_registry_remove_plugin(registry, system);
  gst_object_unref(system);

  GError* error = nullptr;
  if (GstPlugin* plugin = gst_plugin_load_file((dir / kPluginFile).c_str(), &error)) {
    gst_object_unref(plugin);
    return SctpPlugin::tuned;
  }
  if (error) g_error_free(error);
  // Put the system's back, so that data channels still have their transport.
  if (GstPlugin* plugin = gst_plugin_load_file(systemFile.c_str(), nullptr)) gst_object_unref(plugin);
  return SctpPlugin::loadFailed;
}

SctpPlugin initGStreamer() {
  static std::once_flag once;
  static SctpPlugin outcome = SctpPlugin::absent;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    outcome = preferTunedSctpPlugin(tunedSctpPluginDir());
  });
  return outcome;
}

}  // namespace orvalis
