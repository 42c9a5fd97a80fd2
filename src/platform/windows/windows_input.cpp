#include "platform/windows/windows_input.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <optional>
#include <utility>

namespace orvalis {
namespace {

// The record is Windows' INPUT byte for byte on x86_64.
static_assert(sizeof(INPUT) == sizeof(input));
static_assert(offsetof(INPUT, mi) == offsetof(input, A));
static_assert(offsetof(INPUT, mi) + offsetof(MOUSEINPUT, mouseData) == offsetof(input, C));
static_assert(offsetof(INPUT, mi) + offsetof(MOUSEINPUT, dwFlags) == offsetof(input, D));
static_assert(offsetof(INPUT, ki) + offsetof(KEYBDINPUT, wScan) == offsetof(input, A) + 2);
static_assert(offsetof(INPUT, ki) + offsetof(KEYBDINPUT, dwFlags) == offsetof(input, B));

// What a record presses, and the record that lets it go; none for a record
// that presses nothing.
struct Press {
  input release;
  bool pressed;  // false: the record releases `release`
};

std::optional<Press> pressOf(const input& record) {
  if (record.Type == kInputMouse) {
    for (auto [down, up] : {std::pair{kMouseLeftDown, kMouseLeftUp}, std::pair{kMouseRightDown, kMouseRightUp}}) {
      if (record.D & down) return Press{mouseRecord(up), true};
      if (record.D & up) return Press{mouseRecord(up), false};
    }
    return std::nullopt;
  }
  if (record.Type != kInputKeyboard) return std::nullopt;
  input release = record;
  release.B |= kKeyUp;
  return Press{release, (record.B & kKeyUp) == 0};
}

}  // namespace

WindowsInput::WindowsInput(std::shared_ptr<InputInjection> injection) : injection_(std::move(injection)) {}

WindowsInput::~WindowsInput() { close(); }

void WindowsInput::setCursorPos(std::int32_t x, std::int32_t y) { injection_->setCursorPos(x, y); }

void WindowsInput::sendInput(const input& record) {
  INPUT one = std::bit_cast<INPUT>(record);
  injection_->sendInput(1, &one, sizeof one);

  const auto press = pressOf(record);
  if (!press) return;
  std::erase(down_, press->release);
  if (press->pressed) down_.push_back(press->release);
}

void WindowsInput::close() {
  while (!down_.empty()) {
    const input release = down_.back();
    down_.pop_back();
    INPUT one = std::bit_cast<INPUT>(release);
    injection_->sendInput(1, &one, sizeof one);
  }
}

}  // namespace orvalis
