#pragma once
// Standard output as the console program writes it: UTF-8 text whose lines
// end in one line feed. The console shows UTF-8 once its output code page is
// CP_UTF8; that page belongs to the console window, which outlives the
// program, so the one found is put back at the end. The C runtime's standard
// output is switched to binary, so that "\n" is not written as "\r\n".
//
// The page goes back at the destructor on an orderly end, and on each way out
// that skips it and that Windows or the C runtime has a handler for: a console
// control event left to Windows' default, which ends the process at once (a
// second Ctrl+C while the first one's shutdown goes on), an unhandled
// exception (a crash), abort and exit. Windows calls the control handlers
// installed later first, and this one only when they pass the event on: make
// this before installing the console's stop (console_stop.h).
namespace orvalis::platform {

class ConsoleOutput {
 public:
  ConsoleOutput();
  ~ConsoleOutput();

  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

 private:
  // 0: the code page was not changed (no console, or it failed).
  unsigned previousCodePage_ = 0;
};

}  // namespace orvalis::platform
