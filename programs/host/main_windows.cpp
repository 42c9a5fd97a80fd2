// orvalis-host.exe: lets paired viewers see and drive this desktop, controlled
// from the console window it runs in.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/console.h"
#include "platform/windows/chain_check.h"
#include "platform/windows/console_input.h"
#include "platform/windows/console_output.h"
#include "platform/windows/console_stop.h"
#include "platform/windows/error_mode.h"
#include "platform/windows/system_library.h"
#include "rendezvous/server_verification.h"
#include "rendezvous/tls_library.h"
#include "services.h"

// Returns once the Go runtime under the peer link has started (cgo's own wait,
// which every call into Go makes first).
extern "C" std::uintptr_t _cgo_wait_runtime_init_done(void);

int main(int argc, char** argv) {
  // Nothing that lies beside the program, in the current folder or in a
  // folder anyone may create runs inside it: DLLs come from the system
  // directory, and OpenSSL reads no settings file (which may name DLLs).
  if (!orvalis::platform::loadLibrariesFromSystemDirectoryOnly() || !orvalis::startTlsLibraryWithoutSettings()) {
    std::fputs("Could not start safely.\n", stderr);
    return 1;
  }
  _cgo_wait_runtime_init_done();
  orvalis::platform::restoreStartingErrorMode();
  // A relay certificate whose root OpenSSL's copy of the ROOT store lacks is
  // left to Windows' chain engine, which fetches roots as Windows does.
  orvalis::useSystemChainCheck(&orvalis::platform::windowsTrustsServer);

  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  orvalis::platform::ConsoleReader reader(input);
  // Before the stop: its control handler runs only for the events that the
  // stop passes on to Windows (see console_output.h).
  auto consoleOutput = std::make_unique<orvalis::platform::ConsoleOutput>();
  // Ctrl+C, Ctrl+Break and closing the window end the command loop as the
  // end of input does, so the run ends through the orderly shutdown and the
  // desktop's Close, which lets go of a viewer's held button.
  const auto stop = orvalis::platform::ConsoleStop::install([&reader] { reader.stop(); });
  {
    const orvalis::ConsoleInput lines{.isTerminal = [input] { return orvalis::platform::isCharacterDevice(input); },
                                      .nextLine = [&reader] { return reader.next(); }};
    const std::vector<std::string> args(argv + 1, argv + argc);
    orvalis::runConsole(args, lines, ::_fileno(stdout), orvalis::hostServices(), orvalis::TaskGroup());
    std::fflush(stdout);
  }
  consoleOutput.reset();
  // A closed window's handler may now return, and Windows ends the process.
  if (stop) (*stop)->finished();
  // Listeners may still be talking to the relay; they end with the process
  // instead of being waited for, and no destructor runs under their feet.
  ::_exit(0);
}
