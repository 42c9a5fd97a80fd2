#pragma once
// The console's output: every message is one write of its text and one line
// feed, so lines written by different tasks never mix within a line.
#include <string_view>

namespace orvalis {

class Output {
 public:
  // Writes to a duplicate of `fd`, so late lines of a finishing task never land
  // on a descriptor that has been closed and reused.
  explicit Output(int fd);
  ~Output();
  void say(std::string_view text) const;

  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

 private:
  int fd_;
};

}  // namespace orvalis
