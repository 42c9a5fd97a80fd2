#pragma once
// The cursor and input-injection procedures of user32, behind an interface so
// that tests can see each call.
#include <windows.h>

#include <memory>

namespace orvalis {

class InputInjection {
 public:
  virtual ~InputInjection() = default;
  virtual BOOL setCursorPos(int x, int y) = 0;
  virtual UINT sendInput(UINT count, INPUT* records, int recordSize) = 0;
};

// SetCursorPos and SendInput of user32.dll from the system directory, each
// looked up once per process; a missing one does nothing.
std::shared_ptr<InputInjection> systemInputInjection();

}  // namespace orvalis
