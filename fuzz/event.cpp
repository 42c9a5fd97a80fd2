// The link's event decoder, with the desktop's input injection behind it.
//
// Input: two bytes that pick the screen size (1 to 64 pixels a side), then
// data-channel messages separated by line feeds, each with its tag byte.
//
// Properties: a decoded event encodes and decodes back to itself (or is too
// long to send, and then only because of its length), and encoding it again
// gives the same text; whatever the events, the injected input stays on the
// screen, presses no key it does not release, scrolls within bounds, and
// leaves the left button up once the desktop is closed.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "check.h"
#include "desktop/desktop.h"
#include "link/event.h"

namespace {

using namespace orvalis;

// A screen whose size the input sets.
class TinyScreen final : public Screen {
 public:
  std::int64_t width = 1, height = 1;

  Result<ScreenSize> size() override { return ScreenSize{width, height}; }
  Result<std::span<const std::uint8_t>> capture(std::int64_t w, std::int64_t h) override {
    pixels_.assign(static_cast<std::size_t>(4 * w * h), 0x40);
    return std::span<const std::uint8_t>(pixels_);
  }

 private:
  std::vector<std::uint8_t> pixels_;
};

// Checks each placement and record as it arrives and keeps what is held down.
class CheckingSink final : public InputSink {
 public:
  void reset(std::int32_t width, std::int32_t height) {
    width_ = width, height_ = height;
    leftDown = false;
    keysDown.clear();
  }

  void setCursorPos(std::int32_t x, std::int32_t y) override {
    FUZZ_CHECK(x >= 0 && x < width_ && y >= 0 && y < height_);
  }
  void sendInput(const input& record) override {
    FUZZ_CHECK(record.Pad == 0 && record.Time == 0 && record.Extra == 0);
    if (record.Type == kInputMouse) {
      mouse(record);
    } else {
      FUZZ_CHECK(record.Type == kInputKeyboard);
      keyboard(record);
    }
  }

  bool leftDown = false;
  // Keys and Unicode units down, by the record's code field.
  std::map<std::uint32_t, int> keysDown;

 private:
  void mouse(const input& record) {
    FUZZ_CHECK(record.A == 0 && record.B == 0);
    switch (record.D) {
      case kMouseLeftDown: leftDown = true; break;
      case kMouseLeftUp: leftDown = false; break;
      case kMouseRightDown:
      case kMouseRightUp: break;
      case kMouseWheel: {
        const auto wheel = static_cast<std::int32_t>(record.C);
        FUZZ_CHECK(wheel % kWheelDelta == 0 && wheel >= -kMaxScrollNotches * kWheelDelta &&
                   wheel <= kMaxScrollNotches * kWheelDelta);
        return;
      }
      default: FUZZ_CHECK(!"a mouse record with other flags");
    }
    FUZZ_CHECK(record.C == 0);
  }
  void keyboard(const input& record) {
    FUZZ_CHECK(record.C == 0 && record.D == 0);
    const bool up = record.B & kKeyUp;
    if (record.B & kKeyUnicode) {
      FUZZ_CHECK((record.B & ~(kKeyUnicode | kKeyUp)) == 0 && (record.A & 0xFFFF) == 0);
    } else {
      FUZZ_CHECK((record.B & ~(kKeyExtended | kKeyUp)) == 0 && record.A <= 0xFFFF);
      FUZZ_CHECK(acceptedKey(record.A) || record.A == 16 || record.A == 17 || record.A == 18);
    }
    // The Windows key with its own modifier bit goes down twice; never up
    // more often than down.
    int& down = keysDown[record.A | (record.B & kKeyUnicode)];
    down += up ? -1 : 1;
    FUZZ_CHECK(down >= 0);
  }

  std::int32_t width_ = 1, height_ = 1;
};

void checkRoundTrip(const Event& event) {
  auto json = encodeEvent(event);
  if (!json) {
    // Reading and writing may escape differently ("<" is read as one byte and
    // written as six), so a decoded event may be too long to send again; its
    // numbers are always finite.
    FUZZ_CHECK(json.error().text == "invalid event");
    FUZZ_CHECK(std::isfinite(event.X) && std::isfinite(event.Y));
    return;
  }
  FUZZ_CHECK(json->size() <= kMaxEventJson);
  auto message = encodeMessage(event);
  FUZZ_CHECK(message.has_value() && message->size() == json->size() + 1);
  auto again = decode(*message);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == event);
  FUZZ_CHECK(encodeEvent(*again) == *json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One desktop for the run, as its encoder is costly to make; Close at the
  // end of each input leaves nothing held for the next.
  static TinyScreen* const display = new TinyScreen;
  static CheckingSink* const sink = new CheckingSink;
  static desktop screen{std::unique_ptr<Screen>(display), std::unique_ptr<InputSink>(sink)};

  if (size < 2) return 0;
  const std::int32_t width = data[0] % 64 + 1, height = data[1] % 64 + 1;
  display->width = width, display->height = height;
  sink->reset(width, height);
  FUZZ_CHECK(!screen.held());
  FUZZ_CHECK(screen.Frame().has_value());

  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t end = std::min(rest.find('\n', start), rest.size());
    const auto bytes = rest.substr(start, end - start);
    start = end + 1;
    auto event = decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!event) continue;
    checkRoundTrip(*event);
    screen.Input(*event);
    for (const auto& [code, down] : sink->keysDown) FUZZ_CHECK(down == 0);
    // The desktop never loses track of a button that is down.
    FUZZ_CHECK(screen.held() || !sink->leftDown);
  }
  screen.Close();
  FUZZ_CHECK(!sink->leftDown && !screen.held());
  return 0;
}
