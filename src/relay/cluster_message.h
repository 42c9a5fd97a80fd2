#pragma once
// What relay nodes say to each other over NATS, sealed under the cluster key
// that only the nodes have.
//
// Every message carries, as NATS headers: Orvalis-Op, Orvalis-Time (Unix
// seconds), Orvalis-Nonce, Orvalis-Mac and the fields its operation needs
// (Orvalis-Node, Orvalis-Link, Orvalis-Answer, Orvalis-Close, Orvalis-Seq).
// The MAC is HMAC-SHA-256 over a domain label and then, each as a 4-byte
// big-endian length and its bytes, in this order: subject, reply subject, op,
// node, link, answer, close, seq, time, nonce, payload. The subject names the
// room or the receiving node and pairing, so these are covered too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>

#include "relay/bus_message.h"

namespace orvalis::relay {

using ClusterKey = std::array<unsigned char, 32>;

// The contents of a file that only its owner may open: a regular file (no
// symlink), not open to its group or others, of at most `limit` bytes after
// one trailing newline is taken off.
std::expected<std::string, std::string> readPrivateFile(const std::string& path, std::size_t limit);

// The key file: 64 hexadecimal characters (as `openssl rand -hex 32` prints
// them, a newline after them allowed), a regular file that neither its group
// nor others may read.
std::expected<ClusterKey, std::string> readClusterKey(const std::string& path);

// The room's name on NATS: a keyed hash of its token, so that the subject
// shows neither the token nor the hash by which logs name the room.
std::string clusterRoomName(const ClusterKey& key, std::string_view token);

enum class ClusterOp { message, claim, hosted, ask, present, join, alive, resend, end, answer };

// A node's and a pairing's id: 24 lower-case hexadecimal characters.
inline constexpr std::size_t kClusterIdSize = 24;
// The longest close reason the WebSocket close frame carries.
inline constexpr std::size_t kMaxCloseReason = 123;

struct ClusterMessage {
  ClusterOp op = ClusterOp::message;
  std::string node;         // the sender's node (claim, hosted, join, an answer "ok")
  std::string link;         // the pairing (join)
  std::string answer;       // an answer: none, ok, busy, here
  std::uint64_t seq = 0;    // message and end: the place in the pairing; resend: from where
  int closeStatus = 1000;   // end: a status a relay may send
  std::string closeReason;  // end: valid UTF-8 of at most kMaxCloseReason bytes
  std::string payload;      // message: at most the relay's largest message
  std::string mac;          // as read: its MAC, by which a replay is known
};

enum class ClusterFault { malformed, unauthenticated, stale };

// How far a message's time may be from the receiver's clock.
inline constexpr std::int64_t kClusterClockSlack = 60;

// Reads a message received on NATS: every field bounded and checked, and the
// MAC and time verified. Never throws.
std::expected<ClusterMessage, ClusterFault> readClusterMessage(const BusMessage& received, const ClusterKey& key,
                                                               std::int64_t now);

// The message to publish on `subject`: headers and payload, sealed. `nonce`
// makes each sealed message unique (random bytes, in hex).
BusMessage sealClusterMessage(const ClusterMessage& message, const std::string& subject, const std::string& reply,
                              const ClusterKey& key, std::int64_t now, const std::string& nonce);

// Sets the message's Orvalis-Mac for the headers and payload it has.
void applyClusterMac(BusMessage& message, const ClusterKey& key);

// A close status that a relay may send on the wire (never 1005, 1006, 1015
// nor one outside the ranges in use), else 1000.
int sendableCloseStatus(int status);
// Valid UTF-8 of at most kMaxCloseReason bytes, cut on a character boundary.
std::string sendableCloseReason(std::string_view reason);

// Remembers the MACs of the messages accepted lately, so that a message
// published again is taken only once. A message older than the clock slack is
// refused by its time, so that is all it needs to remember, up to a bound.
class ClusterReplayGuard {
 public:
  explicit ClusterReplayGuard(std::size_t bound = 65'536) : bound_(bound) {}
  // True the first time a message's MAC is seen; false when seen already.
  bool firstTime(const std::string& mac, std::int64_t now);

 private:
  std::size_t bound_;
  std::deque<std::pair<std::int64_t, std::string>> order_;
  std::unordered_set<std::string> seen_;
};

}  // namespace orvalis::relay
