#pragma once
// An input sink that keeps what it is given, in order.
#include <cstdint>
#include <vector>

#include "desktop/input.h"

namespace orvalis::test {

struct SinkStep {
  bool cursor = false;  // a cursor placement rather than a record
  std::int32_t x = 0, y = 0;
  input record{};
  bool operator==(const SinkStep&) const = default;
};

inline SinkStep cursorAt(std::int32_t x, std::int32_t y) { return {true, x, y, {}}; }
inline SinkStep sent(const input& record) { return {false, 0, 0, record}; }

class RecordingSink final : public InputSink {
 public:
  explicit RecordingSink(std::vector<SinkStep>& steps) : steps_(steps) {}
  void setCursorPos(std::int32_t x, std::int32_t y) override { steps_.push_back(cursorAt(x, y)); }
  void sendInput(const input& record) override { steps_.push_back(sent(record)); }

 private:
  std::vector<SinkStep>& steps_;
};

}  // namespace orvalis::test
