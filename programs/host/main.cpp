// orvalis-host: lets paired viewers see and drive this desktop, controlled from
// the terminal it runs in.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "host/console.h"
#include "platform/linux/malloc_arenas.h"
#include "platform/linux/process_memory.h"
#include "platform/linux/stop_signals.h"
#include "services.h"

int main(int argc, char** argv) {
  // Before any thread starts.
  orvalis::platform::limitMallocArenas();
  // First of all, before any key is in memory. Where it cannot be done the
  // host still runs, as it would on a system without the setting.
  (void)orvalis::platform::protectProcessMemory();
  // A terminal that goes away must not end the run with a signal and a
  // non-zero status: writes to it fail quietly, and its hang-up, Ctrl-C and
  // SIGTERM end the run through the orderly shutdown.
  std::signal(SIGPIPE, SIG_IGN);
  const auto stopSignals = orvalis::platform::StopSignals::install();
  const int stop = stopSignals ? (*stopSignals)->fd() : -1;
  const std::vector<std::string> args(argv + 1, argv + argc);
  orvalis::runConsole(args, STDIN_FILENO, STDOUT_FILENO, orvalis::hostServices(), orvalis::TaskGroup(), stop);
  std::fflush(stdout);
  // Listeners may still be talking to the relay; they end with the process
  // instead of being waited for, and no destructor runs under their feet.
  ::_exit(0);
}
