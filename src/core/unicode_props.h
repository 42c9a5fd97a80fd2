#pragma once
// The character properties that the text rules use (the phrase's canonical
// form, console commands, names): built-in tables that the build generates
// from ICU, so that no program carries ICU itself and every platform has the
// same answers.
namespace orvalis {

// The simple (one-to-one) lower-case mapping; U+0130 becomes "i", not "i"
// with a combining dot. A code point without one, or beyond U+10FFFF, maps to
// itself.
char32_t simpleLowerCase(char32_t cp);
// Unicode's White_Space property.
bool isWhiteSpace(char32_t cp);
// General category Cf (format) as Unicode 13.0 assigned it: the viewers apply
// the same table, so format characters that later versions add are not.
bool isFormatCharacterOfUnicode13(char32_t cp);

}  // namespace orvalis
