// The console's line reader and command parser.
//
// Input: the bytes typed at the console, given as pieces: each piece is either
// raw bytes or one byte repeated, a few hundred times or about 64 KiB times (so
// that lines reach the reader's bound with small inputs).
//
// Properties: the reader returns what a model of it returns (the input split
// at line feeds, one carriage return before each dropped, a last line without
// line feed kept, and reading ended at the first line too long to hold); each
// command field is non-empty, free of white space and valid UTF-8, and parsing
// the fields again gives them back; parseInteger agrees with std::from_chars.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <unicode/uchar.h>

#include "check.h"
#include "core/utf8.h"
#include "host/command_line.h"
#include "host/line_reader.h"

namespace {

using namespace orvalis;

// Room for two lines past the reader's bound.
constexpr std::size_t kMaxInput = 160 * 1024;

std::string typed(FuzzedDataProvider& input) {
  std::string text;
  while (input.remaining_bytes() > 0 && text.size() < kMaxInput) {
    switch (input.ConsumeIntegralInRange(0, 7)) {
      case 0:  // a run that takes a line near the reader's bound, or past it
        text.append(LineReader::kMaxLine - 8 + input.ConsumeIntegralInRange<std::size_t>(0, 16),
                    input.ConsumeIntegral<char>());
        break;
      case 1: text.append(input.ConsumeIntegralInRange<std::size_t>(1, 300), input.ConsumeIntegral<char>()); break;
      default: text += input.ConsumeRandomLengthString(1024); break;
    }
  }
  return text.substr(0, kMaxInput);
}

std::vector<std::string> modelLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The reader holds a line and its line feed in 64 KiB.
    if (line.size() >= LineReader::kMaxLine) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> readLines(const std::string& text) {
  int fds[2];
  FUZZ_CHECK(::pipe2(fds, O_CLOEXEC) == 0);
  // A pipe that holds the whole input, so that one thread can fill it first.
  FUZZ_CHECK(::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kMaxInput)) >= static_cast<int>(kMaxInput));
  for (std::size_t at = 0; at < text.size();) {
    const auto n = ::write(fds[1], text.data() + at, text.size() - at);
    FUZZ_CHECK(n > 0);
    at += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  std::vector<std::string> lines;
  LineReader reader(fds[0]);
  while (auto line = reader.next()) lines.push_back(std::move(*line));
  FUZZ_CHECK(!reader.next());
  ::close(fds[0]);
  return lines;
}

bool validUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (decodeUtf8(text, pos) == kReplacementChar && text.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

void checkFields(const std::string& line) {
  const auto fields = commandFields(line);
  std::string joined;
  for (const auto& field : fields) {
    FUZZ_CHECK(!field.empty() && validUtf8(field));
    for (std::size_t pos = 0; pos < field.size();)
      FUZZ_CHECK(!u_isUWhiteSpace(static_cast<UChar32>(decodeUtf8(field, pos))));
    joined += (joined.empty() ? "" : " ") + field;
  }
  FUZZ_CHECK(commandFields(joined) == fields);
}

void checkInteger(std::string_view text) {
  std::optional<std::int64_t> expected;
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  // from_chars takes a minus sign but no plus sign.
  if ((!digits.empty() && digits.front() != '-') || text.starts_with('-')) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc{} && end == digits.data() + digits.size()) expected = value;
  }
  const auto parsed = parseInteger(text);
  FUZZ_CHECK(parsed == expected);
  if (parsed) FUZZ_CHECK(parseInteger(std::to_string(*parsed)) == parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string text = typed(input);
  const auto lines = readLines(text);
  FUZZ_CHECK(lines == modelLines(text));
  for (const auto& line : lines) {
    checkFields(line);
    for (const auto& field : commandFields(line)) checkInteger(field);
    checkInteger(line);
  }
  return 0;
}
