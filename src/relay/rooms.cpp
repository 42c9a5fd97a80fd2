#include "relay/rooms.h"

namespace orvalis::relay {

void Rooms::admit(const std::string& token, Role role, std::function<void(Admission)> answer) {
  answer(admits(token, role) ? Admission::admitted : Admission::busy);
}

bool Rooms::admits(const std::string& token, Role role) const {
  std::lock_guard lock(mutex_);
  return admitsLocked(token, role);
}

bool Rooms::admitsLocked(const std::string& token, Role role) const {
  if (role == Role::host) return true;
  const auto it = rooms_.find(token);
  return it == rooms_.end() || it->second.viewer.peer.expired();
}

bool Rooms::join(const std::string& token, Role role, const std::shared_ptr<Peer>& peer) {
  std::lock_guard lock(mutex_);
  if (!admitsLocked(token, role)) return false;
  Room& room = rooms_[token];
  if (role == Role::host) {
    if (auto older = room.host.peer.lock()) {
      endPairing(room, Role::host, kCloseNormal, "peer left");
      room.host = {};
      onPeerThread(older, [](Peer& p) { p.closeNow(kCloseNormal, "replaced by a newer host"); });
    }
  }
  room.side(role) = {peer, {}};
  if (!room.host.peer.expired() && !room.viewer.peer.expired()) pair(room);
  return true;
}

void Rooms::pair(Room& room) {
  auto host = room.host.peer.lock();
  auto viewer = room.viewer.peer.lock();
  room.pairing = std::make_shared<Pairing>();
  room.pairing->host = host;
  room.pairing->viewer = viewer;
  // Each side hears of the pairing before anything its counterpart sends
  // afterwards: both reach it in the order they were scheduled.
  const auto deliverAll = [pairing = std::shared_ptr<const Pairing>(room.pairing)](const std::shared_ptr<Peer>& to,
                                                                                  std::vector<Message> messages) {
    // Kept on purpose while the counterpart was away: their wait for
    // sending starts now.
    for (auto& message : messages) message.since = std::chrono::steady_clock::now();
    onPeerThread(to, [pairing, messages = std::move(messages)](Peer& p) {
      p.paired(pairing);
      for (const auto& message : messages) p.deliver(message);
    });
  };
  deliverAll(host, room.viewer.pending.take());
  deliverAll(viewer, room.host.pending.take());
}

void Rooms::forward(const std::string& token, Role role, const Peer& from, Message message) {
  std::lock_guard lock(mutex_);
  const auto it = rooms_.find(token);
  if (it == rooms_.end() || !holds(it->second.side(role), from)) return;
  Room& room = it->second;
  if (auto counterpart = room.side(other(role)).peer.lock()) {
    onPeerThread(counterpart, [message = std::move(message)](Peer& p) { p.deliver(message); });
    return;
  }
  // The sender is told to stop when its message is not kept; it leaves the room when its read ends.
  auto sender = room.side(role).peer.lock();
  switch (room.side(role).pending.keep(std::move(message), maxPending_, budget_, from.addressGroup())) {
    case PendingMessages::Kept::yes:
      break;
    case PendingMessages::Kept::tooMany:
      onPeerThread(sender, [](Peer& p) { p.closeNow(kClosePolicy, "too many messages before the peer arrived"); });
      break;
    case PendingMessages::Kept::overBudget:
      // The budget is its address's: the sender may well get in once others from there are gone.
      onPeerThread(sender, [](Peer& p) { p.closeNow(kCloseTryAgain, "too much kept for waiting peers from its address"); });
      break;
  }
}

bool Rooms::isPaired(const std::string& token, Role role, const Peer& peer) const {
  std::lock_guard lock(mutex_);
  const auto it = rooms_.find(token);
  return it != rooms_.end() && holds(it->second.side(role), peer) && !it->second.side(other(role)).peer.expired();
}

void Rooms::endPairing(Room& room, Role leaving, int status, const std::string& reason) {
  if (room.pairing) {
    room.pairing->live.store(false, std::memory_order_release);
    room.pairing.reset();
  }
  Side& counterpart = room.side(other(leaving));
  if (auto peer = counterpart.peer.lock()) {
    counterpart = {};
    onPeerThread(peer, [status, reason](Peer& p) { p.finish(status, reason); });
  }
}

void Rooms::overflowed(const std::string& token, Role role, const Peer& peer, const std::string& reason) {
  std::lock_guard lock(mutex_);
  const auto it = rooms_.find(token);
  if (it == rooms_.end() || !holds(it->second.side(role), peer)) return;
  dropFull(token, it->second, role, reason);
}

void Rooms::dropFull(const std::string& token, Room& room, Role full, const std::string& reason) {
  auto peer = room.side(full).peer.lock();
  room.side(full) = {};
  endPairing(room, full, kClosePeerDropped, "peer dropped");
  if (peer) onPeerThread(peer, [reason](Peer& p) { p.closeNow(kClosePolicy, reason); });
  dropIfEmpty(token);
}

void Rooms::leave(const std::string& token, Role role, const Peer& peer) {
  leave(token, role, peer, kCloseNormal, "peer left");
}

void Rooms::leave(const std::string& token, Role role, const Peer& peer, int status, const std::string& reason) {
  std::lock_guard lock(mutex_);
  const auto it = rooms_.find(token);
  if (it == rooms_.end() || !holds(it->second.side(role), peer)) return;
  endPairing(it->second, role, status, reason);
  it->second.side(role) = {};
  dropIfEmpty(token);
}

std::shared_ptr<Peer> Rooms::at(const std::string& token, Role role) const {
  std::lock_guard lock(mutex_);
  const auto it = rooms_.find(token);
  return it == rooms_.end() ? nullptr : it->second.side(role).peer.lock();
}

std::size_t Rooms::size() const {
  std::lock_guard lock(mutex_);
  return rooms_.size();
}

void Rooms::dropIfEmpty(const std::string& token) {
  const auto it = rooms_.find(token);
  if (it != rooms_.end() && it->second.host.peer.expired() && it->second.viewer.peer.expired()) rooms_.erase(it);
}

}  // namespace orvalis::relay
