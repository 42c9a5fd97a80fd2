#include "pairing/phrase.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "core/random.h"
#include "core/unicode_props.h"
#include "core/utf8.h"
#include "pairing/argon2id.h"
#include "pairing/protocol_constants.h"

namespace orvalis::detail {
extern const unsigned char kWordListData[];
extern const std::size_t kWordListSize;
}  // namespace orvalis::detail

namespace orvalis {
namespace {

constexpr std::size_t kPhraseWords = 3;
constexpr std::uint32_t kNumberRange = 100;
constexpr std::size_t kMaxTypedBytes = 128;
constexpr std::size_t kNumberBytes = 2;
constexpr std::size_t kMaxPartBytes = 24;

// 64 MiB and three passes over two lanes: the viewer derives with the same cost.
constexpr Argon2idCost kPairingKeyCost{.passes = 3, .memoryKiB = 64 * 1024, .lanes = 2, .outputSize = 32};

std::vector<std::string_view> splitWordList() {
  const std::string_view text(reinterpret_cast<const char*>(detail::kWordListData), detail::kWordListSize);
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while ((pos = text.find_first_not_of(" \t\r\n", pos)) != std::string_view::npos) {
    const std::size_t end = std::min(text.find_first_of(" \t\r\n", pos), text.size());
    words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

std::string twoDigits(std::uint32_t number) {
  return {static_cast<char>('0' + number / 10), static_cast<char>('0' + number % 10)};
}

// Simple (one-to-one) lower-case mapping per code point; an invalid byte
// becomes U+FFFD, which no later check accepts.
std::u32string lowerCase(std::string_view text) {
  std::u32string lowered;
  for (std::size_t pos = 0; pos < text.size();) lowered += simpleLowerCase(decodeUtf8(text, pos));
  return lowered;
}

// Parts separated by runs of Unicode White_Space, as UTF-8; no empty parts.
std::vector<std::string> splitOnWhiteSpace(std::u32string_view text) {
  std::vector<std::string> parts;
  std::string part;
  for (const char32_t c : text) {
    if (!isWhiteSpace(c)) {
      appendUtf8(part, c);
    } else if (!part.empty()) {
      parts.push_back(std::move(part));
      part.clear();
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

bool allOf(std::string_view part, char first, char last) {
  return std::ranges::all_of(part, [&](char c) { return c >= first && c <= last; });
}

bool validParts(const std::vector<std::string>& parts) {
  if (parts.size() != kPhraseWords + 1 || parts.back().size() != kNumberBytes) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part.size() > kMaxPartBytes) return false;
    const bool isNumber = i == kPhraseWords;
    if (!(isNumber ? allOf(part, '0', '9') : allOf(part, 'a', 'z'))) return false;
  }
  return true;
}

}  // namespace

const std::vector<std::string_view>& wordList() {
  static const std::vector<std::string_view> words = splitWordList();
  return words;
}

Result<std::string> NewPhrase() {
  const auto& words = wordList();
  std::string phrase;
  for (std::size_t i = 0; i < kPhraseWords; ++i) {
    const auto index = randomBelow(static_cast<std::uint32_t>(words.size()));
    if (!index) return fail(index.error());
    phrase.append(words[*index]).append(" ");
  }
  const auto number = randomBelow(kNumberRange);
  if (!number) return fail(number.error());
  return phrase + twoDigits(*number);
}

std::string Canonical(std::string_view typed) {
  if (typed.size() > kMaxTypedBytes) return {};
  std::string text(typed);
  std::ranges::replace(text, '-', ' ');
  std::vector<std::string> parts = splitOnWhiteSpace(lowerCase(text));
  // A number typed straight after the third word: its last two bytes become the fourth part.
  if (parts.size() == kPhraseWords && parts.back().size() > kNumberBytes) {
    std::string& glued = parts.back();
    std::string number = glued.substr(glued.size() - kNumberBytes);
    glued.resize(glued.size() - kNumberBytes);
    parts.push_back(std::move(number));
  }
  if (!validParts(parts)) return {};
  std::string canonical;
  for (const auto& part : parts) canonical.append(canonical.empty() ? "" : " ").append(part);
  return canonical;
}

Result<SecretBytes> PhraseKey(std::string_view typed) {
  const std::string canonical = Canonical(typed);
  if (canonical.empty()) return fail("invalid phrase");
  return argon2id(kPairingKeyCost, {.password = asBytes(canonical), .salt = asBytes(kPairingSalt)});
}

}  // namespace orvalis
