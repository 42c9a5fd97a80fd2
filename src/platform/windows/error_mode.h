#pragma once
// The process's error mode decides whether Windows Error Reporting sees a
// crash (and keeps its report), and whether a missing disk or file asks the
// user; a process inherits its parent's. The Go runtime under the peer link
// turns all of that off for the whole process as it starts, on a thread of its
// own before main; the mode found before it started is put back once it has.
namespace orvalis::platform {

// The mode the process started with, read before any library's start-up code.
unsigned startingErrorMode();

// Sets the process's error mode back to the starting one; call once every
// library that changes it at its start has started.
void restoreStartingErrorMode();

}  // namespace orvalis::platform
