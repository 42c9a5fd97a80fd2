#pragma once
// The signals that ask the run to end: a terminal that hangs up (SIGHUP), Ctrl-C
// (SIGINT) and SIGTERM. Their handler only writes to a pipe, whose read end
// the command loop watches beside standard input; the run then ends the way
// `quit` and the end of input do, through the shutdown and the desktop's
// Close, so a viewer's held button is let go and the status is 0.
#include <memory>

#include "core/error.h"
#include "store/files.h"

namespace orvalis::platform {

class StopSignals {
 public:
  // Installs the handlers for this process; at most one at a time.
  static Result<std::unique_ptr<StopSignals>> install();
  // Restores the actions that were there before.
  ~StopSignals();

  // Readable once one of the signals has arrived.
  int fd() const { return read_.get(); }

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  StopSignals(files::Fd read, files::Fd write) : read_(std::move(read)), write_(std::move(write)) {}

  files::Fd read_;
  files::Fd write_;
};

}  // namespace orvalis::platform
