#include "relay/rooms.h"

namespace orvalis::relay {

void Rooms::admit(const std::string& token, Role role, std::function<void(Admission)> answer) {
  answer(admits(token, role) ? Admission::admitted : Admission::busy);
}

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
      endPairing(room, Role::host, kCloseNormal, "peer left");
      room.host = {};
      older->closeNow(kCloseNormal, "replaced by a newer host");
    }
  }
  room.side(role) = {peer, {}};
  if (!room.host.peer.expired() && !room.viewer.peer.expired()) pair(token, room);
  return true;
}

void Rooms::pair(const std::string& token, Room& room) {
  auto host = room.host.peer.lock();
  auto viewer = room.viewer.peer.lock();
  host->paired();
  viewer->paired();
  const auto toHost = room.viewer.pending.take();
  const auto toViewer = room.host.pending.take();
  const auto deliverAll = [](Peer& to, const std::vector<Message>& messages) {
    for (const auto& message : messages)
      if (!to.deliver(message)) return false;
    return true;
  };
  if (!deliverAll(*host, toHost)) return dropFull(token, room, Role::host);
  if (!deliverAll(*viewer, toViewer)) dropFull(token, room, Role::viewer);
}

void Rooms::forward(const std::string& token, Role role, const Peer& from, Message message) {
  const auto it = rooms_.find(token);
  if (it == rooms_.end() || !holds(it->second.side(role), from)) return;
  Room& room = it->second;
  if (auto counterpart = room.side(other(role)).peer.lock()) {
    if (!counterpart->deliver(message)) dropFull(token, room, other(role));
    return;
  }
  // The sender is told to stop when its message is not kept; it leaves the room when its read ends.
  switch (room.side(role).pending.keep(std::move(message), maxPending_, budget_, from.addressGroup())) {
    case PendingMessages::Kept::yes:
      break;
    case PendingMessages::Kept::tooMany:
      room.side(role).peer.lock()->closeNow(kClosePolicy, "too many messages before the peer arrived");
      break;
    case PendingMessages::Kept::overBudget:
      // The budget is its address's: the sender may well get in once others from there are gone.
      room.side(role).peer.lock()->closeNow(kCloseTryAgain, "too much kept for waiting peers from its address");
      break;
  }
}

bool Rooms::isPaired(const std::string& token, Role role, const Peer& peer) const {
  const auto it = rooms_.find(token);
  return it != rooms_.end() && holds(it->second.side(role), peer) && !it->second.side(other(role)).peer.expired();
}

void Rooms::endPairing(Room& room, Role leaving, int status, const std::string& reason) {
  Side& counterpart = room.side(other(leaving));
  if (auto peer = counterpart.peer.lock()) {
    counterpart = {};
    peer->finish(status, reason);
  }
}

void Rooms::dropFull(const std::string& token, Room& room, Role full) {
  auto peer = room.side(full).peer.lock();
  room.side(full) = {};
  endPairing(room, full, kClosePeerDropped, "peer dropped");
  if (peer) peer->closeNow(kClosePolicy, "send queue full");
  dropIfEmpty(token);
}

void Rooms::leave(const std::string& token, Role role, const Peer& peer) {
  leave(token, role, peer, kCloseNormal, "peer left");
}

void Rooms::leave(const std::string& token, Role role, const Peer& peer, int status, const std::string& reason) {
  const auto it = rooms_.find(token);
  if (it == rooms_.end() || !holds(it->second.side(role), peer)) return;
  endPairing(it->second, role, status, reason);
  it->second.side(role) = {};
  dropIfEmpty(token);
}

std::shared_ptr<Peer> Rooms::at(const std::string& token, Role role) const {
  const auto it = rooms_.find(token);
  return it == rooms_.end() ? nullptr : it->second.side(role).peer.lock();
}

void Rooms::dropIfEmpty(const std::string& token) {
  const auto it = rooms_.find(token);
  if (it != rooms_.end() && it->second.host.peer.expired() && it->second.viewer.peer.expired()) rooms_.erase(it);
}

}  // namespace orvalis::relay
