#pragma once
// The exact JSON forms of the wire formats. Writing is ours, byte for byte;
// reading goes through nlohmann::json after invalid UTF-8 has been replaced.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/secret.h"

namespace orvalis {

// Appends `text` as a JSON string: \" \\ \n \r \t, \u00xx (lower-case hex) for
// other controls, \u003c \u003e \u0026 \u2028 \u2029, and \ufffd for every byte
// that is not part of valid UTF-8; everything else (slash, DEL) as it is.
void appendJsonString(std::string& out, std::string_view text);
void appendJsonString(SecretText& out, std::string_view text);

// The shortest text that reads back to the same double, in exponent form only
// below 1e-6 or from 1e21 in magnitude ("1e-7", "1e+21"). Finite values only.
std::string formatJsonNumber(double value);

// The JSON text as our readers hand it to the parser: each byte that is not
// part of valid UTF-8 becomes U+FFFD, and so does each escaped surrogate inside
// a string that is not half of a proper pair (\ud800 alone, or \udc00 without a
// high surrogate before it), which the parser would refuse. The escapes are
// rewritten in place as \ufffd, so the text keeps its length.
std::string readableJsonText(std::string_view text);

// Parses one JSON value with nothing but white space after it. The input is
// read as readableJsonText makes it. Member order is kept; a member name given
// twice keeps its last value (in the place of its first). Readers that must
// see every repeated member in order use nlohmann's SAX interface instead.
Result<nlohmann::ordered_json> parseJson(std::string_view text);

// JSON values whose strings are wiped when freed, for texts that hold keys.
using SecretJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, SecretText, bool, std::int64_t,
                                        std::uint64_t, double, WipingAllocator>;
// parseJson for such a text: its copies, the parser's own buffers included,
// are wiped when freed.
Result<SecretJson> parseSecretJson(std::string_view text);

// Whether a JSON member name selects the field `field` (given in lower case),
// ignoring letter case as Unicode simple case folding does (so the Kelvin sign
// matches "k" and the long s matches "s").
bool memberNameMatches(std::string_view name, std::string_view field);

}  // namespace orvalis
