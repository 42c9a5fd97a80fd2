#pragma once
// What a side of a room sent before its counterpart arrived, kept for it.
// Bounded per side in messages, and per client address in bytes across every
// side from that address, so that many waiting viewers from one address cannot
// make the relay keep their bound's worth each.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relay/room_space.h"

namespace orvalis::relay {

// Bytes kept per client address group.
class PendingBudget {
 public:
  static constexpr std::size_t kDefaultPerAddress = 128 * 1024;

  explicit PendingBudget(std::size_t perAddress = kDefaultPerAddress) : perAddress_(perAddress) {}

  // False, taking nothing, when the group would go over its budget. The
  // empty group (sides that are no client connection) has no budget.
  bool take(const std::string& group, std::size_t bytes);
  void give(const std::string& group, std::size_t bytes);
  std::size_t used(const std::string& group) const;

 private:
  std::size_t perAddress_;
  std::unordered_map<std::string, std::size_t> used_;
};

// The messages of one side, charged to its group's budget while they are kept.
// The budget must outlive it.
class PendingMessages {
 public:
  enum class Kept { yes, tooMany, overBudget };

  PendingMessages() = default;
  PendingMessages(PendingMessages&& other) noexcept;
  PendingMessages& operator=(PendingMessages&& other) noexcept;
  ~PendingMessages() { release(); }

  Kept keep(Message message, std::size_t maxCount, PendingBudget& budget, std::string_view group);
  // Hands the messages over; they no longer count against the budget.
  std::vector<Message> take();
  std::size_t size() const { return messages_.size(); }

 private:
  void release();

  std::vector<Message> messages_;
  PendingBudget* budget_ = nullptr;
  std::string group_;
  std::size_t bytes_ = 0;
};

}  // namespace orvalis::relay
