#include "link/sctp_plugin.h"

#include <gst/gst.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace orvalis {
namespace {

constexpr const char* kPluginFile = "libgstsctp.so";
constexpr const char* kRecordFile = "libgstsctp.so.system";

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::filesystem::path tunedSctpPluginDir() {
#ifdef ORVALIS_SCTP_PLUGIN_DIR
  return ORVALIS_SCTP_PLUGIN_DIR;
#else
  return {};
#endif
}

bool systemPluginUnchanged(std::string_view record) {
  while (!record.empty() && (record.back() == '\n' || record.back() == ' ')) record.remove_suffix(1);
  // The path may hold spaces; the two numbers after it do not.
  const auto mtimeAt = record.rfind(' ');
  if (mtimeAt == std::string_view::npos) return false;
  const auto sizeAt = record.rfind(' ', mtimeAt - 1);
  if (sizeAt == std::string_view::npos || sizeAt == 0) return false;
  long long size = 0, mtime = 0;
  if (!parseNumber(record.substr(sizeAt + 1, mtimeAt - sizeAt - 1), size) ||
      !parseNumber(record.substr(mtimeAt + 1), mtime))
    return false;
  const std::string path(record.substr(0, sizeAt));
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  return status.st_size == size && status.st_mtim.tv_sec == mtime;
}

SctpPlugin preferTunedSctpPlugin(const std::filesystem::path& dir) {
  if (dir.empty()) return SctpPlugin::absent;
  std::ifstream recordFile(dir / kRecordFile);
  if (!recordFile) return SctpPlugin::absent;
  const std::string record{std::istreambuf_iterator<char>(recordFile), {}};
  if (!systemPluginUnchanged(record)) return SctpPlugin::systemChanged;

  GError* error = nullptr;
  GstPlugin* plugin = gst_plugin_load_file((dir / kPluginFile).c_str(), &error);
  if (!plugin) {
    if (error) g_error_free(error);
    return SctpPlugin::loadFailed;
  }
  gst_object_unref(plugin);
  return SctpPlugin::tuned;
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
