#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis {

// The build rebuilds GStreamer's SCTP plugin, the data channel's transport,
// from the source of the installed package with one sender setting changed
// (scripts/build-sctp-plugin.sh): no burst limit, which in usrsctp also cuts
// the congestion window to four packets after every pause, so that each frame
// would start slow. The peer link loads it in place of the system's.
enum class SctpPlugin {
  tuned,           // the rebuilt plugin is loaded
  absent,          // this build rebuilds none
  missing,         // the build made one, but its file is gone
  untrusted,       // it, or a folder above it, is another user's or writable by others
  notTheBuilt,     // its bytes are not the ones the build made
  systemChanged,   // the system's plugin is not the one it was built for: an update came since
  loadFailed,      // GStreamer refused it
};

// What the build made, compiled into the program when it made it: the rebuilt
// plugin's file, the SHA-256 of its bytes (lower-case hexadecimal), and the
// record "PATH SIZE MTIME" of the system plugin it stands in for.
struct TunedSctpBuild {
  std::filesystem::path plugin;
  std::string sha256;
  std::string systemRecord;
};

// This build's; none when it rebuilds no plugin.
std::optional<TunedSctpBuild> tunedSctpBuild();

// PATH of a record "PATH SIZE MTIME" when it still describes the file at PATH.
std::optional<std::filesystem::path> recordedSystemPlugin(std::string_view record);

// Whether the plugin FILE may be loaded: it and every folder above it belong
// to root or to this user and no one else may write to them (a folder that
// others may write to only if it is root's and sticky, as /tmp is), and its
// bytes have SHA256. Returns `tuned` when it may, otherwise why not; loads
// nothing.
SctpPlugin checkTunedSctpPlugin(const std::filesystem::path& file, std::string_view sha256);

// Loads the rebuilt plugin, whose features then replace the system plugin's,
// when the system's is still the one it was built for and the plugin passes
// checkTunedSctpPlugin. The bytes checked are the bytes loaded: they are
// copied once into a sealed in-memory file, hashed there and loaded from it.
// Runs after gst_init and before anything makes an SCTP element.
SctpPlugin preferTunedSctpPlugin(const TunedSctpBuild& build);

// The log line saying why the system's plugin is used in its place; empty for
// `tuned` and `absent`.
std::string_view sctpPluginNote(SctpPlugin outcome);

// Starts GStreamer once per process, with the rebuilt SCTP plugin when there
// is one and it passes the checks (one line on standard error when it does
// not); returns what became of the plugin.
SctpPlugin initGStreamer();

}  // namespace orvalis
