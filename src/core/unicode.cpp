/*
 * Decodes UTF-8 one sequence at a time and builds trimming, splitting, lower-casing, repair and
 * caseless comparison on that. The string functions walk forward by the size decodeRune returns,
 * which is at least 1, so malformed input cannot stall a loop. Case mapping handles ASCII directly
 * and looks up other code points in two constant range tables through mapThrough.
 */
#include "core/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/ascii.h"

namespace ingress {
namespace {

// Code points c in [first, last] with (c - first) % stride == 0 map to c + delta.
struct MapRange {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  // Must not be 0, since mapThrough divides by it. With stride 2, first 0x100 and delta 1, 0x100
  // maps to 0x101 while 0x101 stays as it is.
  std::uint8_t stride;
};

// mapThrough does a binary search, so the entries must be ordered by first and must not overlap.
constexpr MapRange kLowerRanges[] = {
#include "core/unicode_lower_table.inc"
};

constexpr MapRange kFoldRanges[] = {
#include "core/unicode_fold_table.inc"
};

template <std::size_t N>
char32_t mapThrough(const MapRange (&table)[N], char32_t cp) {
  // The last range starting at or before cp.
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const MapRange& r) { return c < r.first; });
  if (it == std::begin(table)) return cp;
  const MapRange& r = *std::prev(it);
  if (cp > r.last || (cp - r.first) % r.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + r.delta);
}

// Size 1 makes a caller skip a single byte and try again at the next, so E2 82 'x' reads as two
// invalid bytes and then x.
constexpr Rune kInvalid{0xFFFD, 1, false};

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Rune decodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  const std::size_t left = s.size() - i;
  // Does no bounds check: the conditions below test left first and rely on || stopping there.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };

  // C0 and C1 are left out because they could encode nothing above 0x7F. C3 A9 gives 3 << 6 |
  // 0x29, which is 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !isContinuation(at(1))) return kInvalid;
    return {(char32_t(b0 & 0x1F) << 6) | (at(1) & 0x3F), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (left < 3 || at(1) < lo || at(1) > hi || !isContinuation(at(2))) return kInvalid;
    return {(char32_t(b0 & 0x0F) << 12) | (char32_t(at(1) & 0x3F) << 6) | (at(2) & 0x3F), 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // Likewise overlong forms (F0) and values above U+10FFFF (F4).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (left < 4 || at(1) < lo || at(1) > hi || !isContinuation(at(2)) || !isContinuation(at(3))) {
      return kInvalid;
    }
    return {(char32_t(b0 & 0x07) << 18) | (char32_t(at(1) & 0x3F) << 12) |
                (char32_t(at(2) & 0x3F) << 6) | (at(3) & 0x3F),
            4, true};
  }
  // Reached by stray continuation bytes, C0, C1 and F5 to FF.
  return kInvalid;
}

// Checks nothing itself: a surrogate passed in would be written as three bytes that decodeRune
// rejects.
void appendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isSpace(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

char32_t toLowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  return mapThrough(kLowerRanges, cp);
}

// Not interchangeable with toLowerRune: final sigma U+03C2 is already lower case but folds to
// U+03C3, while U+0130 lower-cases to i and folds to itself.
char32_t foldRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  return mapThrough(kFoldRanges, cp);
}

// Returns a view into s, so the bytes of s must outlive the result.
std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Rune r = decodeRune(s, begin);
    if (!r.valid || !isSpace(r.value)) break;
    begin += r.size;
  }
  // Scanning forwards: UTF-8 cannot be decoded reliably from the end when it may be invalid.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const Rune r = decodeRune(s, i);
    i += r.size;
    // Ends up just past the last character that is not white space: for " a b " begin is 1 and end
    // moves to 2, then 4. With white space alone, end stays at begin and the result is empty.
    if (!r.valid || !isSpace(r.value)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      appendRune(out, 0xFFFD);
    }
    i += r.size;
  }
  return out;
}

bool isValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    // Tests the flag, not the value, because a real U+FFFD in the text is valid.
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(toLowerRune(b)));
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (r.valid) {
      // The length may change: U+212A takes three bytes and its k one.
      appendRune(out, toLowerRune(r.value));
    } else {
      out.push_back(s[i]);
    }
    i += r.size;
  }
  return out;
}

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  bool inField = false;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    // An invalid byte counts as part of a word, so it is kept in the field.
    const bool space = r.valid && isSpace(r.value);
    if (space && inField) {
      fields.emplace_back(s.substr(start, i - start));
      inField = false;
    } else if (!space && !inField) {
      start = i;
      inField = true;
    }
    i += r.size;
  }
  if (inField) fields.emplace_back(s.substr(start));
  return fields;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Two ASCII characters match when they are equal but for letter case: of the code points
    // that fold to an ASCII letter, only the letter's other case is ASCII too.
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (asciiLower(a[i]) != asciiLower(b[j])) return false;
      ++i;
      ++j;
      continue;
    }
    const Rune ra = decodeRune(a, i);
    const Rune rb = decodeRune(b, j);
    // Invalid bytes carry the value U+FFFD, so the flags are compared first to keep them apart
    // from a real U+FFFD.
    if (ra.valid != rb.valid) return false;
    if (ra.valid) {
      if (ra.value != rb.value && foldRune(ra.value) != foldRune(rb.value)) return false;
    } else if (a[i] != b[j]) {
      return false;
    }
    i += ra.size;
    j += rb.size;
  }
  // A leftover tail on either side means no match, as with a and ab.
  return i == a.size() && j == b.size();
}

}  // namespace ingress
