#pragma once
// The pairing phrase: drawing one, its canonical form, and its pairing key.
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace orvalis {

// The pairing word list, split once from the compiled-in text.
const std::vector<std::string_view>& wordList();

// Three words and a two-digit number; on a failing random source, the error.
Result<std::string> NewPhrase();
// The canonical form of a typed phrase, or "" when it is not a valid phrase.
std::string Canonical(std::string_view typed);
// The 32-byte Argon2id key of the canonical form; "invalid phrase" when rejected.
Result<SecretBytes> PhraseKey(std::string_view typed);

}  // namespace orvalis
