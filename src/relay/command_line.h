#pragma once
// The relay program's command line: the options to serve with, or the text to
// print and the status to leave with (--help, a wrong or missing option).
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "relay/server.h"

namespace orvalis::relay {

struct CommandLineExit {
  int status = 0;    // 0 after --help (the text goes to standard output), 2 for a usage error
  std::string text;  // the usage, after the error's own line when there is one
};

// `args` without the program's name. A relay that serves no other folder serves
// the folder "web" beside the program when it holds an index.html.
std::expected<Options, CommandLineExit> readCommandLine(std::span<const std::string_view> args);

}  // namespace orvalis::relay
