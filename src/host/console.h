#pragma once
// The host console: start-up, the operator's commands and the orderly end.
#include <span>
#include <string>

#include "core/task.h"
#include "host/services.h"

namespace orvalis {

// Runs the console on the given descriptors. `args` are the command-line
// arguments after the program name. Listener tasks run in `tasks` and are not
// waited for. `stop`, when given, becomes readable when the run is asked to
// end (a signal); the run then ends as at the end of input. Returns the exit
// status, which is 0 on every path.
int runConsole(std::span<const std::string> args, int input, int output, const HostServices& services,
               TaskGroup tasks, int stop = -1);

}  // namespace orvalis
