#include "core/unicode.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace ingress {
namespace {

TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    std::string in;
    char32_t value;
    std::size_t size;
    bool valid;
  };
  // Cases sit on both sides of the length limits: E0 A0 80 is the first three-byte value and F0 90
  // 80 80 the first of four, while E0 9F BF and F0 8F BF BF fall just below. The x after C3 A9
  // proves that size stops at the sequence's own end.
  const Case cases[] = {
      {"A", 'A', 1, true},
      {"\x7f", 0x7F, 1, true},
      {"\xc2\x80", 0x80, 2, true},
      {"\xc3\xa9x", 0xE9, 2, true},
      {"\xe0\xa0\x80", 0x800, 3, true},
      {"\xe2\x80\xa8", 0x2028, 3, true},
      {"\xef\xbf\xbf", 0xFFFF, 3, true},
      {"\xf0\x90\x80\x80", 0x10000, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      // Overlong forms.
      {"\xc0\x80", 0xFFFD, 1, false},
      {"\xc1\xbf", 0xFFFD, 1, false},
      {"\xe0\x80\x80", 0xFFFD, 1, false},
      {"\xe0\x9f\xbf", 0xFFFD, 1, false},
      {"\xf0\x80\x80\x80", 0xFFFD, 1, false},
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},
      // Surrogates encoded in UTF-8, and values above U+10FFFF.
      {"\xed\xa0\x80", 0xFFFD, 1, false},
      {"\xed\xbf\xbf", 0xFFFD, 1, false},
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},
      {"\xf5\x80\x80\x80", 0xFFFD, 1, false},
      // Truncated, stray continuation bytes, bytes that never occur.
      {"\xe2\x82", 0xFFFD, 1, false},
      {"\xe2\x82x", 0xFFFD, 1, false},
      {"\xf0\x9f\x98", 0xFFFD, 1, false},
      {"\x80", 0xFFFD, 1, false},
      {"\xbf", 0xFFFD, 1, false},
      {"\xfe", 0xFFFD, 1, false},
      {"\xff", 0xFFFD, 1, false},
      // The real U+FFFD is valid.
      {"\xef\xbf\xbd", 0xFFFD, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const Rune r = decodeRune(c.in, 0);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.valid, c.valid);
  }
}

TEST(DecodeRune, DecodesEveryScalarValueThatAppendRuneEncodes) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not scalar values and decodeRune rejects them, so this block cannot make the
    // round trip.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    appendRune(s, cp);
    const Rune r = decodeRune(s, 0);
    // ASSERT ends the sweep at the first failure; EXPECT could report more than a million.
    ASSERT_TRUE(r.valid) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(r.value, cp);
    // Ties the decoded size to the number of bytes written, so both functions must agree on the
    // length limits.
    ASSERT_EQ(r.size, s.size());
  }
}

TEST(IsSpace, UnicodeWhiteSpaceOnly) {
  for (char32_t cp : std::initializer_list<char32_t>{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0,
                                                     0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                                                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(isSpace(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Format characters and near neighbours are not white space.
  for (char32_t cp :
       std::initializer_list<char32_t>{0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E,
                                       0x1FFF, 0x200B, 0x2060, 0xFEFF, 'a'}) {
    EXPECT_FALSE(isSpace(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(ToLowerRune, SimpleMapping) {
  // Mixes the neighbours of the ASCII letters with mappings that go up, down (U+2126 to U+03C9) or
  // nowhere. U+0101 is the lower half of an alternating pair, so it must not move on to U+0102.
  const std::pair<char32_t, char32_t> cases[] = {
      {'A', 'a'},           {'Z', 'z'},         {'a', 'a'},       {'@', '@'},
      {'[', '['},           {0x212A, 'k'},      {0x0130, 'i'},    {0x0131, 0x0131},
      {0x00C0, 0x00E0},     {0x00D7, 0x00D7},   {0x00DE, 0x00FE}, {0x00DF, 0x00DF},
      {0x0100, 0x0101},     {0x0101, 0x0101},   {0x0178, 0x00FF}, {0x03A3, 0x03C3},
      {0x03C2, 0x03C2},     {0x1E9E, 0x00DF},   {0x2126, 0x03C9}, {0x1F88, 0x1F80},
      {0x01C5, 0x01C6},     {0x2160, 0x2170},   {0x24B6, 0x24D0}, {0xFF21, 0xFF41},
      {0x10400, 0x10428},   {0x1E900, 0x1E922}, {0x0410, 0x0430}, {0x4E00, 0x4E00},
      {0x10FFFF, 0x10FFFF},
  };
  for (auto [in, want] : cases)
    EXPECT_EQ(toLowerRune(in), want) << std::hex << static_cast<unsigned>(in);
}

TEST(ToLower, LowerCasesCodePointsAndKeepsInvalidBytes) {
  // The literals are split after \xff and \x80 because a hex escape runs on through following hex
  // digits, and B, C, b and c are such digits.
  const std::pair<std::string, std::string> cases[] = {
      {"Shop.TEST", "shop.test"},
      {"\u212Aelvin", "kelvin"},
      {"\u0130STANBUL", "istanbul"},
      {"\u00C0\u00C9\u0178", "\u00E0\u00E9\u00FF"},
      {"A\xff"
       "B\xc0\x80"
       "C",
       "a\xff"
       "b\xc0\x80"
       "c"},
      {"\xe2\x82", "\xe2\x82"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(toLower(in), want) << testing::PrintToString(in);
}

TEST(ToValidUTF8, ReplacesEachInvalidByte) {
  // Rejected bytes count singly: ED A0 80 is one encoded surrogate but gives three replacements,
  // and the cut-off E2 82 after a whole euro sign gives two.
  const std::pair<std::string, std::string> cases[] = {
      {"plain \u00e9\u2028\U0010FFFF", "plain \u00e9\u2028\U0010FFFF"},
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"\xc0\x80", "\uFFFD\uFFFD"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xe2\x82\xac\xe2\x82", "\u20ac\uFFFD\uFFFD"},
      {"\uFFFD", "\uFFFD"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(toValidUTF8(in), want) << testing::PrintToString(in);
  }
}

TEST(TrimSpace, CutsUnicodeWhiteSpaceAtBothEnds) {
  // A lone A0 byte is invalid UTF-8, unlike U+00A0, which is C2 A0, so it stops the trimming.
  const std::pair<std::string, std::string> cases[] = {
      {"  shop.test\t\n", "shop.test"},
      {"\u00A0shop.test\u3000", "shop.test"},
      {"\u0085\u2028x\u2029\u205F", "x"},
      {" a b ", "a b"},
      {"\u00A0\u00A0", ""},
      {"", ""},
      // Zero width space and BOM are not white space; an invalid byte is kept.
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      {" \xa0x\xa0 ", "\xa0x\xa0"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(trimSpace(in), want) << testing::PrintToString(in);
  }
}

TEST(SplitFields, SplitsAtRunsOfUnicodeWhiteSpace) {
  // Input that is empty or white space alone gives no fields, not one empty field. The cut-off C2
  // at the end stays in its word.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a b", {"a", "b"}},
      {" \ta\u00A0\u00A0b\u3000c\u0085d\n", {"a", "b", "c", "d"}},
      {"--flag=x   y", {"--flag=x", "y"}},
      {"", {}},
      {" \u2003 ", {}},
      {"\xa0", {"\xa0"}},
      {"a\xc2", {"a\xc2"}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(splitFields(in), want) << testing::PrintToString(in);
  }
}

TEST(EqualFold, MatchesUnderSimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Sharp s does not match ss, since simple folding maps one code point to one. FF and FE both
  // decode to the value U+FFFD, so telling them apart needs the raw bytes, and telling FF from a
  // real U+FFFD needs the valid flag.
  const Case cases[] = {
      {"api_port", "API_Port", true},
      {"\u212Aey", "key", true},
      {"\u212Aey", "KEY", true},
      {"\u017Fite", "site", true},
      {"\u017Fite", "SITE", true},
      // No simple folding: dotted capital I and dotless i each match only themselves.
      {"\u0130d", "id", false},
      {"\u0130D", "ID", false},
      {"\u0130d", "\u0130D", true},
      {"\u0131d", "ID", false},
      {"\u00C9t\u00C9", "\u00E9t\u00E9", true},
      // Orbits of three or more: micro sign, mu and capital mu; the three sigmas; sharp s.
      {"\u00B5", "\u039C", true},
      {"\u00B5", "\u03BC", true},
      {"\u03C2", "\u03A3", true},
      {"\u03C2", "\u03C3", true},
      {"\u1E9E", "\u00DF", true},
      {"\u01C5", "\u01C4", true},
      {"\u01C5", "\u01C6", true},
      {"\U00010400", "\U00010428", true},
      {"", "", true},
      {"a", "ab", false},
      {"ab", "a", false},
      {"\u00DF", "ss", false},
      {"id", "\u0131d", false},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"\xff", "\uFFFD", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal)
        << testing::PrintToString(c.a) << " " << testing::PrintToString(c.b);
  }
}

}  // namespace
}  // namespace ingress
