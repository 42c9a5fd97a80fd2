#pragma once
// Rooms of the relay: the connections that present the same token, at most one
// host and one viewer. Once both are there, each message of one goes to the
// other. No network code here. The sessions of a room may run on different
// threads: the room table is guarded by one lock, taken to join, leave and
// look a side up; a paired side sends straight to its counterpart's thread
// (Pairing) and takes no lock per message. Every call to a peer is scheduled
// on the peer's own thread, never made under the lock.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/pending.h"
#include "relay/room_space.h"

namespace orvalis::relay {

// The rooms of one relay process.
class Rooms final : public RoomSpace {
 public:
  // Messages that a side may send before its counterpart arrives, and bytes
  // kept so for all sides from one client address.
  explicit Rooms(std::size_t maxPending = 16, std::size_t maxPendingBytes = PendingBudget::kDefaultPerAddress)
      : maxPending_(maxPending), budget_(maxPendingBytes) {}

  // Answers at once: a viewer is refused while another is there.
  void admit(const std::string& token, Role role, std::function<void(Admission)> answer) override;
  // Whether a viewer could join now (a viewer is refused while another is there).
  bool admits(const std::string& token, Role role) const override;
  // Joins the room: a host replaces an older one (which is closed); a viewer
  // joins only when no other viewer is there. False when refused.
  bool join(const std::string& token, Role role, const std::shared_ptr<Peer>& peer) override;
  // Passes a message on to the counterpart, or keeps it until one arrives.
  void forward(const std::string& token, Role role, const Peer& from, Message message) override;
  // Whether the peer has its counterpart.
  bool isPaired(const std::string& token, Role role, const Peer& peer) const override;
  // Leaves the room. A counterpart is closed after its queue is delivered.
  void leave(const std::string& token, Role role, const Peer& peer) override;
  // Leaves, and the counterpart is closed with `status` once its queue is delivered.
  void leave(const std::string& token, Role role, const Peer& peer, int status, const std::string& reason);
  // Drops a side that cannot take what is sent to it (1008), and its
  // counterpart with it (kClosePeerDropped).
  void overflowed(const std::string& token, Role role, const Peer& peer, const std::string& reason) override;
  // The side of that role in the room, if there is one.
  std::shared_ptr<Peer> at(const std::string& token, Role role) const;

  std::size_t size() const;

 private:
  struct Side {
    std::weak_ptr<Peer> peer;
    PendingMessages pending;  // sent before the counterpart arrived
  };
  struct Room {
    Side host, viewer;
    std::shared_ptr<Pairing> pairing;  // while both are there
    Side& side(Role role) { return role == Role::host ? host : viewer; }
    const Side& side(Role role) const { return role == Role::host ? host : viewer; }
  };

  static Role other(Role role) { return role == Role::host ? Role::viewer : Role::host; }
  static bool holds(const Side& side, const Peer& peer) { return side.peer.lock().get() == &peer; }
  bool admitsLocked(const std::string& token, Role role) const;
  // Hands each side what the other sent before it came.
  void pair(Room& room);
  void endPairing(Room& room, Role leaving, int status, const std::string& reason);
  void dropFull(const std::string& token, Room& room, Role full, const std::string& reason);
  void dropIfEmpty(const std::string& token);

  std::size_t maxPending_;
  mutable std::mutex mutex_;  // the table, the sides and what they keep; never held while a peer runs
  PendingBudget budget_;  // goes after the rooms, whose pending messages it counts
  std::map<std::string, Room> rooms_;
};

}  // namespace orvalis::relay
