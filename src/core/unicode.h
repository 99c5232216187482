// UTF-8 decoding, Unicode white space, simple lower-case mapping and simple case folding,
// written once for the name helpers, the JSON key matcher and the argument splitter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ingress {

struct Rune {
  char32_t value;    // U+FFFD for an invalid sequence
  std::size_t size;  // bytes consumed: 1 for an invalid or truncated sequence
  bool valid;
};

// Decodes the UTF-8 sequence starting at s[i] (i < s.size()). Overlong forms, surrogates and
// values above U+10FFFF are invalid.
Rune decodeRune(std::string_view s, std::size_t i);

// Appends the UTF-8 encoding of cp (which must be a valid scalar value).
void appendRune(std::string& out, char32_t cp);

// Unicode White_Space: U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t cp);

// Unicode simple lower-case mapping (UnicodeData.txt), e.g. U+212A KELVIN SIGN -> 'k',
// U+0130 -> 'i'. Code points without a mapping map to themselves.
char32_t toLowerRune(char32_t cp);

// s without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// s with every code point lower-cased; bytes that are not valid UTF-8 are kept unchanged.
std::string toLower(std::string_view s);

// s with each byte that is not part of valid UTF-8 replaced by U+FFFD, the text that the
// JSON writer's \ufffd escapes read back as.
std::string toValidUTF8(std::string_view s);
// True when s is valid UTF-8 throughout: toValidUTF8(s) == s.
bool isValidUTF8(std::string_view s);

// The words of s, split at runs of Unicode white space; no quoting.
std::vector<std::string> splitFields(std::string_view s);

// Unicode simple case folding (CaseFolding.txt, statuses C and S): K, k and U+212A KELVIN
// SIGN all fold to 'k'; U+017F LONG S to 's'; U+0130 and U+0131 have no simple folding and
// fold to themselves.
char32_t foldRune(char32_t cp);

// True when a and b match code point by code point under simple case folding: two code points
// match when they are equal or fold to the same one, the rule of the JSON key matcher. So
// "\u212Aey" matches "key" and "\u017Fite" matches "site", while "\u0130d" matches neither "id"
// nor "\u0131d". A byte that is not valid UTF-8 matches only the same byte (never U+FFFD or
// another invalid byte).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace ingress
