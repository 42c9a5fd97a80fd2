#pragma once
// A viewer whose data channel is open, as a listener sees it: it either runs
// the sharing session or turns the viewer away. The program wraps each Link
// from Accept in one; tests put fakes in its place.
#include <string>

#include "core/error.h"
#include "session/desktop.h"
#include "session/session.h"

namespace orvalis {

class Viewer {
 public:
  virtual ~Viewer() = default;
  // Runs the whole session; the viewer's link is closed when it returns.
  virtual Status Share(const std::string& hostName, bool pairing, const SaveCallback& save, Desktop& desktop) = 0;
  // Ends the link; the viewer sees its connection end.
  virtual void Close() = 0;
};

}  // namespace orvalis
