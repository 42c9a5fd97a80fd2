#include "pairing/phrase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace orvalis {
namespace {

constexpr const char* kPhrase = "abacus zoom kelvin 07";

std::vector<std::string> splitOnSpaces(const std::string& text) {
  std::vector<std::string> parts;
  for (std::size_t pos = 0; pos <= text.size();) {
    const std::size_t end = std::min(text.find(' ', pos), text.size());
    parts.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

TEST(WordList, HoldsTheSortedDistinctShortWords) {
  const auto& words = wordList();
  ASSERT_EQ(words.size(), 7772u);
  EXPECT_EQ(words.front(), "abacus");
  EXPECT_EQ(words.back(), "zoom");
  EXPECT_TRUE(std::ranges::is_sorted(words));
  EXPECT_EQ(std::ranges::adjacent_find(words), words.end());
  for (const auto word : words) {
    EXPECT_TRUE(word.size() >= 3 && word.size() <= 9) << word;
    EXPECT_TRUE(std::ranges::all_of(word, [](char c) { return c >= 'a' && c <= 'z'; })) << word;
  }
  EXPECT_EQ(&wordList(), &words);
}

TEST(Canonical, BringsTypedFormsToOneTextOrRejectsThem) {
  const std::string word24(24, 'w');
  const std::string padding(128 - std::string(kPhrase).size(), ' ');
  std::string kelvins;  // 24 KELVIN SIGNs of three bytes each
  for (int i = 0; i < 24; ++i) kelvins += "\u212A";
  struct Case {
    std::string typed;
    std::string canonical;
  } cases[] = {
      {kPhrase, kPhrase},
      {"ABACUS Zoom kElViN 07", kPhrase},
      {"abacus-zoom-kelvin-07", kPhrase},
      {"abacus--zoom - kelvin-07", kPhrase},
      {"abacus\tzoom \t  kelvin\r\n07", kPhrase},
      {" \t abacus zoom kelvin 07 \n", kPhrase},
      // Unicode white space: NO-BREAK SPACE, NEXT LINE, IDEOGRAPHIC SPACE, PARAGRAPH SEPARATOR.
      {"abacus\u00A0zoom\u0085kelvin\u3000\u202907", kPhrase},
      {"abacus zoom kelvin07", kPhrase},
      {"ABACUS-ZOOM-KELVIN07", kPhrase},
      {"abacus zoom k07", "abacus zoom k 07"},
      {"abacus zoom 07", ""},
      {"abacus zoom kelvin7", ""},
      {"abacus zoom kelvin 7", ""},
      {"abacus zoom kelvin 007", ""},
      {"abacus zoom kelvin 0a", ""},
      {"abacus zoom kelvin \uFF10\uFF17", ""},  // full-width digits
      {"abacus zoom kelvin 07 more", ""},
      {"abacus zoom kelvin 07 08", ""},
      {"abacus 07", ""},
      {"abacus zoom", ""},
      {"", ""},
      {" \t\n", ""},
      {"abacus zo0m kelvin 07", ""},
      {"abacus zoom kelvin's 07", ""},
      {"abacus zoom k\u00E9lvin 07", ""},
      {"\u00C0bacus zoom kelvin 07", ""},          // lower-cases to a non-ASCII letter
      {"abacus zoom kelvin\u2013" "07", ""},       // EN DASH is no separator
      {"abacus zoom\u2010kelvin 07", ""},          // nor is HYPHEN
      {"abacus\u200Bzoom kelvin 07", ""},          // ZERO WIDTH SPACE is not white space
      {"abacus zoom kelvin\u200B07", ""},
      {word24 + " zoom kelvin 07", word24 + " zoom kelvin 07"},
      {word24 + "w zoom kelvin 07", ""},
      {"abacus zoom " + word24 + "07", "abacus zoom " + word24 + " 07"},
      {"qqq xyzzy blorp 42", "qqq xyzzy blorp 42"},
      {padding + kPhrase, kPhrase},
      {padding + " " + kPhrase, ""},
      {kelvins + " zoom kelvin 07", std::string(24, 'k') + " zoom kelvin 07"},
      {kelvins + " " + kelvins + " kelvin 07", ""},  // 155 typed bytes, 59 once lower-cased
      {"abacus zoom \u212Aelvin 07", kPhrase},    // KELVIN SIGN lower-cases to k
      {"\u0130nk zoom kelvin 07", "ink zoom kelvin 07"},
      {"abacus zoom \u017Felvin 07", ""},          // LONG S has no lower-case mapping to s
      {std::string(23, 'w') + "\u212A zoom kelvin 07", std::string(23, 'w') + "k zoom kelvin 07"},
      {"abacus zoom kelvin 07\xFF", ""},
      {"abacus zo\xC3om kelvin 07", ""},
      {"abacus zoom kelvin \xFF" "07", ""},
      {std::string("abacus\0zoom kelvin 07", 21), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Canonical(c.typed), c.canonical) << '"' << c.typed << '"';
}

TEST(NewPhrase, DrawsCanonicalPhrasesOfListedWordsAndTwoDigits) {
  const auto& words = wordList();
  std::set<std::string> numbers;
  for (int i = 0; i < 400; ++i) {
    const auto phrase = NewPhrase();
    ASSERT_TRUE(phrase) << phrase.error().text;
    EXPECT_EQ(Canonical(*phrase), *phrase);
    const auto parts = splitOnSpaces(*phrase);
    ASSERT_EQ(parts.size(), 4u) << *phrase;
    for (int w = 0; w < 3; ++w) EXPECT_TRUE(std::ranges::binary_search(words, parts[w])) << *phrase;
    ASSERT_EQ(parts[3].size(), 2u);
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(parts[3][0])) && std::isdigit(static_cast<unsigned char>(parts[3][1])));
    numbers.insert(parts[3]);
  }
  // 400 uniform draws from 100 numbers leave out none but a few; a fixed or
  // single-digit number would leave nearly all.
  EXPECT_GT(numbers.size(), 80u);
}

TEST(PhraseKey, IsTheArgon2idKeyOfTheCanonicalForm) {
  // Computed independently with the argon2 command-line tool:
  //   printf 'abacus zoom kelvin 07' | argon2 orvalis-pc-pairing-salt-v1 -id -t 3 -m 16 -p 2 -l 32 -r
  const std::string expected = "43eb5c0648bd664b4724c0bc74cc1f95adbeba3bfb367d991f8f81fc34245024";
  const auto key = PhraseKey(kPhrase);
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(hexLower(*key), expected);

  const auto variant = PhraseKey("  ABACUS-zoom\t\u212Aelvin07\n");
  ASSERT_TRUE(variant) << variant.error().text;
  EXPECT_EQ(*variant, *key);
}

TEST(PhraseKey, AcceptsADrawnPhrase) {
  const auto phrase = NewPhrase();
  ASSERT_TRUE(phrase);
  const auto key = PhraseKey(*phrase);
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(key->size(), 32u);
}

TEST(PhraseKey, RejectsAnInvalidPhraseWithoutAKey) {
  for (const char* typed : {"", "abacus zoom 07", "abacus zoom kelvin 7", "abacus zoom kélvin 07"}) {
    const auto key = PhraseKey(typed);
    ASSERT_FALSE(key) << typed;
    EXPECT_EQ(key.error().text, "invalid phrase");
  }
}

}  // namespace
}  // namespace orvalis
