#pragma once
// The relay's TLS WebSocket server: who may connect, for how long, and how
// much; the connections run on several I/O threads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvalis::relay {

// The largest message passed on; a longer one closes its sender with 1009.
inline constexpr std::size_t kMaxMessage = 8'192;

struct Limits {
  std::chrono::milliseconds viewerWait{30'000};        // a viewer waits this long for a host
  std::chrono::milliseconds handshakeTimeout{10'000};  // TLS and upgrade; also the closing handshake
  std::chrono::milliseconds idleTimeout{60'000};       // pinged at half of it, dropped after it
  std::chrono::milliseconds messageTimeout{10'000};    // a message, once its first bytes came, is whole by then
  std::size_t maxConnections = 0;  // 0: 4,096, or fewer where the open-file limit allows fewer
  std::size_t maxPerAddress = 64;  // per client address; an IPv6 client by its /64
  std::size_t maxHalfOpenPerAddress = 8;  // of those, not yet through the upgrade
  // The handshake bound while many connections are half-open at once.
  std::chrono::milliseconds pressedHandshakeTimeout{2'000};
  std::size_t maxQueue = 64;    // messages waiting to be sent to one connection
  std::size_t maxQueueBytes = 512 * 1024;  // and their bytes
  // A message not yet sent this long after the relay had it is not sent
  // late: its receiver is dropped (1008) with its counterpart (4000).
  std::chrono::milliseconds maxQueueWait{2'000};
  std::size_t maxPending = 16;  // messages kept for a counterpart that has not arrived
  std::size_t maxPendingBytes = 128 * 1024;  // bytes kept so for all sides from one client address
};

// Memory that the allocator keeps once freed goes back to the system when
// load has fallen (memory_return.h).
struct MemoryReturnSettings {
  std::chrono::milliseconds period{5'000};  // how often the connections are looked at
  // Freed memory goes back once the connections open are at most this share
  // of their peak since it last went back (0: only when none is left).
  unsigned belowPercent = 50;
  // The allocator's call that gives freed memory back; none: never.
  std::function<void()> release;
};

struct Options {
  std::string listen;  // ADDRESS:PORT, [IPv6]:PORT; port 0 picks one
  std::string cert;    // PEM certificate chain
  std::string key;     // PEM private key
  std::string web;     // folder of the browser viewer's files served at /; none when empty
  // Pages that may open the WebSocket route (canonical origins, origin_check.h):
  // the relay's own origin (empty: https://localhost:PORT), and others.
  std::string publicOrigin;
  std::vector<std::string> webOrigins;
  Limits limits;
  MemoryReturnSettings memoryReturn;
  std::size_t threads = 0;  // I/O threads; 0: one per processor the process may use
  // With servers: the rooms are shared by every relay node on that NATS cluster.
  std::vector<std::string> cluster;
  std::string clusterCa;           // authority of the NATS servers' certificates (TLS)
  std::string clusterCredentials;  // NATS credentials file
  std::string clusterUser;          // NATS user, whose password is in the file below
  std::string clusterPasswordFile;  // file of the NATS user's password
  std::string clusterKey;           // file of the key that seals messages between nodes
  std::size_t clusterSendBuffer = 16 * 1024 * 1024;  // bytes that may wait to be written to NATS
};

// Serves until SIGINT or SIGTERM. Prints "listening on ADDRESS:PORT" first,
// then one line per connection event. Returns the exit status.
int serve(const Options& options);

}  // namespace orvalis::relay
