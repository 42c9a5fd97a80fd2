#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace orvalis {

// The build rebuilds GStreamer's SCTP plugin, the data channel's transport,
// from the source of the installed package with one sender setting changed
// (scripts/build-sctp-plugin.sh): no burst limit, which in usrsctp also cuts
// the congestion window to four packets after every pause, so that each frame
// would start slow. The peer link loads it in place of the system's.
enum class SctpPlugin {
  tuned,          // the rebuilt plugin is loaded
  absent,         // none was built (or its record is missing)
  systemChanged,  // the system's plugin is not the one it was built for: an update came since
  loadFailed,     // GStreamer refused it
};

// The folder the build puts the rebuilt plugin in; empty when it builds none.
std::filesystem::path tunedSctpPluginDir();

// PATH of a record "PATH SIZE MTIME", written beside the rebuilt plugin, when
// the record still describes the file at PATH.
std::optional<std::filesystem::path> recordedSystemPlugin(std::string_view record);

// Loads DIR/libgstsctp.so, whose features then replace the system plugin's,
// when its record says the system's plugin is still the one it was built
// for. Runs after gst_init and before anything makes an SCTP element.
SctpPlugin preferTunedSctpPlugin(const std::filesystem::path& dir);

// Starts GStreamer once per process, with the rebuilt SCTP plugin when there
// is one; returns what became of the plugin.
SctpPlugin initGStreamer();

}  // namespace orvalis
