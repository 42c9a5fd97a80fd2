#pragma once
// The room space that sessions join: the rooms of this process alone, or those
// shared by several relay nodes. Sessions see only this interface, from the
// I/O thread that each runs on; a room space calls a peer only through the
// peer's own thread (Peer::schedule).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orvalis::relay {

// A message on its way to the other side; every message goes out as binary.
struct Message {
  std::shared_ptr<const std::string> data;
  // When the relay had it whole: a message that waits too long to go out is
  // not sent late, its pairing is shed.
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

enum class Role { host, viewer };

// Close statuses the relay sends.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kClosePolicy = 1008;
inline constexpr int kCloseTryAgain = 1013;
// The counterpart was dropped by the relay (its send queue was full).
inline constexpr int kClosePeerDropped = 4000;
// A viewer that came through the subprotocol list while another viewer is
// there: a page never sees the status of a refused upgrade (only that the
// connection failed), so it gets the upgrade and then this close.
inline constexpr int kCloseViewerThere = 4409;

class Peer;

// The two sides of a room once both are there. While it is live each side
// sends its messages straight to the other's thread, without the room
// table; the room ends it when a side leaves, is replaced or is dropped.
struct Pairing {
  std::weak_ptr<Peer> host, viewer;
  std::atomic<bool> live{true};
  const std::weak_ptr<Peer>& counterpartOf(Role role) const { return role == Role::host ? viewer : host; }
};

// One upgraded connection as the rooms see it. Every call but schedule()
// is made on the peer's own thread.
class Peer {
 public:
  virtual ~Peer() = default;
  // Runs `task` on the peer's thread, after what was scheduled before it.
  // Callable from any thread.
  virtual void schedule(std::function<void()> task) = 0;
  // Queues a message for sending. A side that cannot take it (its queue is
  // full, or what waits has waited too long) has itself dropped from its
  // room (RoomSpace::overflowed).
  virtual void deliver(const Message& message) = 0;
  // Told once when the peer's counterpart is there.
  virtual void paired(std::shared_ptr<const Pairing> pairing) = 0;
  // Closes at once, dropping whatever is still queued.
  virtual void closeNow(int status, const std::string& reason) = 0;
  // Closes with `status` once everything queued has been sent.
  virtual void finish(int status, const std::string& reason) = 0;
  // The client address group whose budget pays for the messages kept for its
  // counterpart; none (no budget) for a side that is not a client connection.
  virtual std::string_view addressGroup() const { return {}; }
};

// Runs `call` with the peer on the peer's own thread.
template <class Call>
void onPeerThread(const std::shared_ptr<Peer>& peer, Call call) {
  peer->schedule([peer, call = std::move(call)]() mutable { call(*peer); });
}

// Whether a connection may go on to the WebSocket upgrade.
enum class Admission {
  admitted,
  busy,         // a viewer is already there: 409 (kCloseViewerThere for a page)
  unavailable,  // the room space cannot tell now: 503
};

class RoomSpace {
 public:
  virtual ~RoomSpace() = default;
  // Decides on a connection before its upgrade; `answer` runs at once, or
  // later on the thread of the room space (for a cluster, its one thread).
  virtual void admit(const std::string& token, Role role, std::function<void(Admission)> answer) = 0;
  // Whether a viewer could still join here now (checked again after the upgrade).
  virtual bool admits(const std::string& token, Role role) const = 0;
  // Joins the room: a host replaces an older one (which is closed); a viewer
  // joins only when no other viewer is there. False when refused.
  virtual bool join(const std::string& token, Role role, const std::shared_ptr<Peer>& peer) = 0;
  // Passes a message on to the counterpart, or keeps it until one arrives. A
  // counterpart whose queue is full is dropped from the room and closed with
  // 1008, and the sender is then closed with kClosePeerDropped.
  virtual void forward(const std::string& token, Role role, const Peer& from, Message message) = 0;
  // Whether the peer has its counterpart.
  virtual bool isPaired(const std::string& token, Role role, const Peer& peer) const = 0;
  // Leaves the room. A counterpart is closed after its queue is delivered.
  virtual void leave(const std::string& token, Role role, const Peer& peer) = 0;
  // The peer cannot take what is sent to it: it is dropped from the room and
  // closed with 1008 and `reason`, and its counterpart with kClosePeerDropped.
  virtual void overflowed(const std::string& token, Role role, const Peer& peer, const std::string& reason) = 0;
};

}  // namespace orvalis::relay
