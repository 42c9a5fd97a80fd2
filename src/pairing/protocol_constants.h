#pragma once
// Constants of the pairing protocol. The viewer application holds the same
// values; changing one breaks pairing and signalling with every viewer.
#include <string_view>

namespace orvalis {

// The Argon2id salt of every pairing key.
inline constexpr std::string_view kPairingSalt = "orvalis-pc-pairing-salt-v1";
// Put in front of every label of the key schedule before it is authenticated.
inline constexpr std::string_view kLabelPrefix = "orvalis-pc-v1/";

static_assert(kPairingSalt.size() == 26);
static_assert(kLabelPrefix.size() == 14);

}  // namespace orvalis
