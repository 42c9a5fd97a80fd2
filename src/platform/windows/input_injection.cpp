#include "platform/windows/input_injection.h"

#include "platform/windows/system_library.h"

namespace orvalis {
namespace {

using platform::user32;

class SystemInputInjection final : public InputInjection {
 public:
  BOOL setCursorPos(int x, int y) override {
    static auto* const procedure = user32().procedure<decltype(::SetCursorPos)>("SetCursorPos");
    return procedure == nullptr ? FALSE : procedure(x, y);
  }
  UINT sendInput(UINT count, INPUT* records, int recordSize) override {
    static auto* const procedure = user32().procedure<decltype(::SendInput)>("SendInput");
    return procedure == nullptr ? 0 : procedure(count, records, recordSize);
  }
};

}  // namespace

std::shared_ptr<InputInjection> systemInputInjection() {
  static const auto injection = std::make_shared<SystemInputInjection>();
  return injection;
}

}  // namespace orvalis
