#include "relay/pending.h"

#include <algorithm>
#include <utility>

namespace orvalis::relay {

bool PendingBudget::take(const std::string& group, std::size_t bytes) {
  if (group.empty()) return true;  // not a client's: another node bounds it
  std::size_t& used = used_[group];
  if (bytes > perAddress_ - used) {
    if (used == 0) used_.erase(group);
    return false;
  }
  used += bytes;
  return true;
}

void PendingBudget::give(const std::string& group, std::size_t bytes) {
  const auto it = used_.find(group);
  if (it == used_.end()) return;
  it->second -= std::min(bytes, it->second);
  if (it->second == 0) used_.erase(it);
}

std::size_t PendingBudget::used(const std::string& group) const {
  const auto it = used_.find(group);
  return it == used_.end() ? 0 : it->second;
}

PendingMessages::PendingMessages(PendingMessages&& other) noexcept
    : messages_(std::move(other.messages_)),
      budget_(other.budget_),
      group_(std::move(other.group_)),
      bytes_(std::exchange(other.bytes_, 0)) {
  other.messages_.clear();
}

PendingMessages& PendingMessages::operator=(PendingMessages&& other) noexcept {
  if (this == &other) return *this;
  release();
  messages_ = std::move(other.messages_);
  other.messages_.clear();
  budget_ = other.budget_;
  group_ = std::move(other.group_);
  bytes_ = std::exchange(other.bytes_, 0);
  return *this;
}

PendingMessages::Kept PendingMessages::keep(Message message, std::size_t maxCount, PendingBudget& budget, std::string_view group) {
  if (messages_.size() >= maxCount) return Kept::tooMany;
  if (messages_.empty() && bytes_ == 0) {
    budget_ = &budget;
    group_ = group;
  }
  const std::size_t bytes = message.data->size();
  if (!budget_->take(group_, bytes)) return Kept::overBudget;
  bytes_ += bytes;
  messages_.push_back(std::move(message));
  return Kept::yes;
}

std::vector<Message> PendingMessages::take() {
  release();
  return std::exchange(messages_, {});
}

void PendingMessages::release() {
  if (budget_ && bytes_ > 0) budget_->give(group_, bytes_);
  bytes_ = 0;
}

}  // namespace orvalis::relay
