#pragma once
// Two ends of an in-memory relay room: what one end writes, the other reads.
// Dropping either end fails every later read and write on both.
#include <atomic>
#include <memory>
#include <utility>

#include "core/queue.h"
#include "link/route.h"

namespace orvalis::testing {

class RoomEnd : public RelayConnection {
 public:
  static std::pair<std::shared_ptr<RoomEnd>, std::shared_ptr<RoomEnd>> pair() {
    auto room = std::make_shared<Room>();
    return {std::shared_ptr<RoomEnd>(new RoomEnd(room, 0)), std::shared_ptr<RoomEnd>(new RoomEnd(room, 1))};
  }

  Result<Message> read(const ScopePtr& scope) override {
    auto watched = watch(scope);
    auto popped = room_->inbox[side_].pop(*watched);
    if (popped.end == WaitEnd::item) return std::move(*popped.item);
    if (scope->ended()) return fail(scope->error());
    return fail("connection closed");
  }

  Status write(const ScopePtr& scope, std::span<const std::uint8_t> message) override {
    if (scope->ended()) return fail(scope->error());
    if (room_->dropped->ended()) return fail("connection closed");
    ++writes;
    room_->inbox[1 - side_].tryPush(Message{true, Bytes(message.begin(), message.end())});
    return {};
  }

  void closeNow() override {
    ++closes;
    room_->dropped->cancel();
  }

  // Puts a message into this end's inbox, as if the other end had sent it.
  void deliver(Message message) { room_->inbox[side_].tryPush(std::move(message)); }

  std::atomic<int> writes{0};
  std::atomic<int> closes{0};

 private:
  struct Room {
    BoundedQueue<Message> inbox[2] = {BoundedQueue<Message>(16), BoundedQueue<Message>(16)};
    ScopePtr dropped = Scope::root();
  };

  RoomEnd(std::shared_ptr<Room> room, int side) : room_(std::move(room)), side_(side) {}

  // A scope that ends with the caller's scope or when the room is dropped.
  ScopePtr watch(const ScopePtr& scope) {
    auto both = scope->child();
    subscription_ = room_->dropped->onEnd([both] { both->cancel(); });
    return both;
  }

  std::shared_ptr<Room> room_;
  int side_;
  Scope::Subscription subscription_;
};

}  // namespace orvalis::testing
