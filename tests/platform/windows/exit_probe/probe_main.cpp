// orvalis-exit-probe.exe: starts as orvalis-host.exe does (the Go runtime of
// the peer link linked in, the error mode put back, the console's output and
// stop), then leaves by the way its argument names, for the tests in
// exit_test.cpp to look at what it left behind.
//
//   error-mode   exits with the error mode it started with (high 16 bits) and
//                the one it has after its start (low 16 bits)
//   crash | abort | exit | interrupt   leaves that way, the console at UTF-8
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "link/pion/peer_shim.h"
#include "platform/windows/console_output.h"
#include "platform/windows/console_stop.h"
#include "platform/windows/error_mode.h"

extern "C" std::uintptr_t _cgo_wait_runtime_init_done(void);

namespace {

// What the probe exits with when the way out it took did not end it.
constexpr UINT kNotEnded = 99;

[[noreturn]] void notEnded() {
  // No handler of the C runtime may put the page back on this way.
  ::TerminateProcess(::GetCurrentProcess(), kNotEnded);
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  // The Go runtime is linked in as in the host, which calls into it.
  volatile auto intoGo = &orv_peer_channel_state;
  (void)intoGo;
  _cgo_wait_runtime_init_done();
  orvalis::platform::restoreStartingErrorMode();
  const std::string_view way = argc > 1 ? argv[1] : "";
  if (way == "error-mode") {
    return static_cast<int>(orvalis::platform::startingErrorMode() << 16 | (::GetErrorMode() & 0xffff));
  }

  // Whoever started this may have set the console to ignore Ctrl+C.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  // The filter that the console output's own passes a crash on to: it ends
  // the process with no debugger (Wine starts one whatever the error mode).
  ::SetUnhandledExceptionFilter([](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
  HANDLE firstStop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto output = std::make_unique<orvalis::platform::ConsoleOutput>();
  const auto stop = orvalis::platform::ConsoleStop::install([firstStop] { ::SetEvent(firstStop); });
  if (!stop || ::GetConsoleOutputCP() != CP_UTF8) return 98;

  if (way == "crash") {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (way == "abort") {
    std::abort();
  } else if (way == "exit") {
    std::exit(3);
  } else if (way == "interrupt") {
    // The first Ctrl+C starts the orderly end, which here never finishes; the
    // second is left to Windows, which ends the process.
    ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    if (::WaitForSingleObject(firstStop, 60'000) != WAIT_OBJECT_0) notEnded();
    ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    ::Sleep(60'000);
  }
  notEnded();
}
