#include "rooms.h"

namespace orvalis::relay {

bool Rooms::admits(const std::string& token, Role role) const {
  if (role == Role::host) return true;
  const auto it = rooms_.find(token);
  return it == rooms_.end() || it->second.viewer.peer.expired();
}

bool Rooms::join(const std::string& token, Role role, const std::shared_ptr<Peer>& peer) {
  if (!admits(token, role)) return false;
  Room& room = rooms_[token];
  if (role == Role::host) {
    if (auto older = room.host.peer.lock()) {
      endPairing(room, Role::host);
      room.host = {};
      older->closeNow(kCloseNormal, "replaced by a newer host");
    }
  }
  room.side(role) = {peer, {}};
  if (!room.host.peer.expired() && !room.viewer.peer.expired()) pair(room);
  return true;
}

void Rooms::pair(Room& room) {
  auto host = room.host.peer.lock();
  auto viewer = room.viewer.peer.lock();
  host->paired();
  viewer->paired();
  for (auto& message : room.viewer.pending) host->deliver(message);
  for (auto& message : room.host.pending) viewer->deliver(message);
  room.viewer.pending.clear();
  room.host.pending.clear();
}

void Rooms::forward(const std::string& token, Role role, const Peer& from, Message message) {
  const auto it = rooms_.find(token);
  if (it == rooms_.end() || !holds(it->second.side(role), from)) return;
  Room& room = it->second;
  if (auto counterpart = room.side(other(role)).peer.lock()) return counterpart->deliver(message);
  auto& pending = room.side(role).pending;
  if (pending.size() >= maxPending_) {
    // The sender is told to stop; it leaves the room when its read ends.
    room.side(role).peer.lock()->closeNow(kClosePolicy, "too many messages before the peer arrived");
    return;
  }
  pending.push_back(std::move(message));
}

bool Rooms::isPaired(const std::string& token, Role role, const Peer& peer) const {
  const auto it = rooms_.find(token);
  return it != rooms_.end() && holds(it->second.side(role), peer) && !it->second.side(other(role)).peer.expired();
}

void Rooms::endPairing(Room& room, Role leaving) {
  Side& counterpart = room.side(other(leaving));
  if (auto peer = counterpart.peer.lock()) {
    counterpart = {};
    peer->finish();
  }
}

void Rooms::leave(const std::string& token, Role role, const Peer& peer) {
  const auto it = rooms_.find(token);
  if (it == rooms_.end() || !holds(it->second.side(role), peer)) return;
  endPairing(it->second, role);
  it->second.side(role) = {};
  dropIfEmpty(token);
}

void Rooms::dropIfEmpty(const std::string& token) {
  const auto it = rooms_.find(token);
  if (it != rooms_.end() && it->second.host.peer.expired() && it->second.viewer.peer.expired()) rooms_.erase(it);
}

}  // namespace orvalis::relay
