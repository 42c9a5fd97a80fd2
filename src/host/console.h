#pragma once
// The host console: start-up, the operator's commands and the orderly end.
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/task.h"
#include "host/services.h"

namespace orvalis {

// Where the operator's commands come from; each system reads its console its
// own way.
struct ConsoleInput {
  // Whether the input is a character device (an interactive console); false
  // when its kind cannot be read.
  std::function<bool()> isTerminal;
  // The next line, without its line end; nullopt once reading has ended (end
  // of input, a read error, an over-long line, or a request to end the run).
  std::function<std::optional<std::string>()> nextLine;
  // Readable once the run is asked to end (a signal); -1: never.
  int stop = -1;
};

// Runs the console: commands come from `input`, messages go to the descriptor
// `output`. `args` are the command-line arguments after the program name.
// Listener tasks run in `tasks` and are not waited for. Returns the exit
// status, which is 0 on every path.
int runConsole(std::span<const std::string> args, const ConsoleInput& input, int output,
               const HostServices& services, TaskGroup tasks);

#ifndef _WIN32
// The same with commands read from the descriptor `input` (a terminal: a
// character device). `stop`, when given, becomes readable when the run is
// asked to end (a signal); the run then ends as at the end of input.
int runConsole(std::span<const std::string> args, int input, int output, const HostServices& services,
               TaskGroup tasks, int stop = -1);
#endif

}  // namespace orvalis
