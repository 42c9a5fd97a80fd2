#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "platform/windows/windows_input.h"

namespace orvalis {
namespace {

// Records each call; a SendInput call that is not one 40-byte record is
// recorded as a fault.
class FakeInjection final : public InputInjection {
 public:
  struct Call {
    bool cursor = false;
    int x = 0, y = 0;
    input record;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  int faults = 0;

  BOOL setCursorPos(int x, int y) override {
    calls.push_back({true, x, y, {}});
    return TRUE;
  }
  UINT sendInput(UINT count, INPUT* records, int recordSize) override {
    if (count != 1 || recordSize != 40) {
      ++faults;
      return 0;
    }
    Call call;
    call.record = std::bit_cast<input>(*records);
    calls.push_back(call);
    return 1;
  }
};

FakeInjection::Call sent(const input& record) { return {false, 0, 0, record}; }

// The records go out one per call, byte for byte, keys and modifiers in the
// order the desktop's mapping gives them; the cursor is placed as asked.
TEST(WindowsInput, EachRecordGoesOutInASendInputCallOfItsOwn) {
  auto injection = std::make_shared<FakeInjection>();
  WindowsInput sink(injection);
  sink.setCursorPos(1919, 1079);
  sendKey(sink, 37, 1);  // Control + Left
  sendText(sink, "\xF0\x9F\x98\x80");  // U+1F600: a surrogate pair
  EXPECT_EQ(injection->faults, 0);

  input controlDown{.Type = kInputKeyboard, .A = 17};
  input leftDown{.Type = kInputKeyboard, .A = 37, .B = kKeyExtended};
  input highDown{.Type = kInputKeyboard, .A = 0xD83Du << 16, .B = kKeyUnicode};
  input lowDown{.Type = kInputKeyboard, .A = 0xDE00u << 16, .B = kKeyUnicode};
  auto up = [](input record) {
    record.B |= kKeyUp;
    return record;
  };
  const std::vector<FakeInjection::Call> want{
      {true, 1919, 1079, {}}, sent(controlDown),  sent(leftDown), sent(up(leftDown)), sent(up(controlDown)),
      sent(highDown),         sent(up(highDown)), sent(lowDown),  sent(up(lowDown))};
  EXPECT_EQ(injection->calls, want);

  // Everything pressed was released: closing sends nothing more.
  sink.close();
  EXPECT_EQ(injection->calls.size(), want.size());
}

// Closing lets go of the buttons and keys still down, last pressed first,
// and of nothing already let go.
TEST(WindowsInput, CloseReleasesWhatIsStillDown) {
  struct Case {
    const char* name;
    std::vector<input> records;
    std::vector<input> released;
  };
  const input shiftDown = keyRecord(16, false);
  const input deleteDown = keyRecord(46, false);
  const input unitDown = unicodeRecord(u'x', false);
  const Case cases[] = {
      {"left button held", {mouseRecord(kMouseLeftDown)}, {mouseRecord(kMouseLeftUp)}},
      {"left button let go", {mouseRecord(kMouseLeftDown), mouseRecord(kMouseLeftUp)}, {}},
      {"right button and a wheel",
       {mouseRecord(kMouseRightDown), mouseRecord(kMouseWheel, 120)},
       {mouseRecord(kMouseRightUp)}},
      {"keys held",
       {shiftDown, deleteDown, unitDown},
       {unicodeRecord(u'x', true), keyRecord(46, true), keyRecord(16, true)}},
      {"one of two keys let go", {shiftDown, deleteDown, keyRecord(16, true)}, {keyRecord(46, true)}},
      {"a second press of a held button", {mouseRecord(kMouseLeftDown), mouseRecord(kMouseLeftDown)},
       {mouseRecord(kMouseLeftUp)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto injection = std::make_shared<FakeInjection>();
    {
      WindowsInput sink(injection);
      for (const auto& record : c.records) sink.sendInput(record);
      injection->calls.clear();
      sink.close();
      std::vector<FakeInjection::Call> want;
      for (const auto& record : c.released) want.push_back(sent(record));
      EXPECT_EQ(injection->calls, want);
      injection->calls.clear();
    }
    EXPECT_TRUE(injection->calls.empty());  // the destructor finds nothing more to release
  }
}

}  // namespace
}  // namespace orvalis
