#pragma once
// Standard output as the console program writes it: UTF-8 text whose lines
// end in one line feed. The console shows UTF-8 once its output code page is
// CP_UTF8; that page belongs to the console window, which outlives the
// program, so the one found is put back at the end. The C runtime's standard
// output is switched to binary, so that "\n" is not written as "\r\n".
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
