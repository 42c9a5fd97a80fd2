#pragma once
// The relay holds one descriptor per connection, so its open-file limit is
// what bounds its connections.
#include <cstddef>

namespace orvalis::relay {

// Descriptors the relay needs besides its connections: standard streams, the
// event loop, the listener, the log, and a connection being refused.
inline constexpr std::size_t kReservedFiles = 32;
// And those of each I/O thread's event loop (epoll, its wake-up and its timer).
inline constexpr std::size_t kFilesPerThread = 3;
// Every descriptor the relay needs besides its connections, with `threads` I/O threads.
inline std::size_t reservedFiles(std::size_t threads) { return kReservedFiles + kFilesPerThread * threads; }
// The bound on connections when none is given, if the open-file limit allows it.
inline constexpr std::size_t kDefaultMaxConnections = 4'096;

// Raises the soft open-file limit to the hard one and returns the limit now in force.
std::size_t raiseOpenFileLimit();

// The default bound on connections under an open-file limit of `openFiles`.
std::size_t defaultMaxConnections(std::size_t openFiles, std::size_t threads = 1);

}  // namespace orvalis::relay
