/*
 * Runs escapeLogText, escapeChildOutput and withoutProgressLines over tables of inputs with the
 * exact text each must give. A mismatch prints the case's name and the loop goes on, so one run
 * shows all failing cases. Inputs are std::string, so that a literal with the s suffix keeps the
 * bytes from its NUL on.
 */
#include "core/log_text.h"

#include <gtest/gtest.h>

namespace ingress {
namespace {

using namespace std::string_literals;

// The cut is counted in input bytes: with a cap of 3, "ab\xc3\xa9z" would split the two-byte
// character, so both its bytes go with the z and the mark says 3. A bad lead byte is escaped
// alone, which leaves the "(" after \xc3 as it is.
TEST(EscapeLogText, ControlsAreEscapedAndLongTextIsCutWithAMark) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"plain text unchanged", "denied", 100, "denied"},
      {"a forged entry stays on its line", "denied\n2026/01/01 00:00:00 forged\r\n", 100,
       "denied\\n2026/01/01 00:00:00 forged\\r\\n"},
      {"terminal escapes, NUL, DEL and tab", "\x1b[31mred\x1b[0m\x00\x7f\tx"s, 100,
       "\\x1b[31mred\\x1b[0m\\x00\\x7f\\tx"},
      {"backslashes and non-ASCII kept", "a\\nb \xc3\xa9 \xe2\x80\xa8", 100,
       "a\\nb \xc3\xa9 \xe2\x80\xa8"},
      {"C1 controls",
       "\xc2\x9b"
       "2J\xc2\x85",
       100, "\\u009b2J\\u0085"},
      {"invalid UTF-8 bytes", "\xff\xc3(\xed\xa0\x80", 100, "\\xff\\xc3(\\xed\\xa0\\x80"},
      {"exactly the cap", "abcd", 4, "abcd"},
      {"cut with the count of bytes left out", "abcdef\n", 4, "abcd...[3 more bytes]"},
      {"never half a character", "ab\xc3\xa9z", 3, "ab...[3 more bytes]"},
      {"the cap counts kept bytes, not escapes", "\n\n\n\n\n", 2, "\\n\\n...[3 more bytes]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeLogText(c.text, c.max), c.want) << c.name;
  }
}

// An empty line in the middle gets the indent too, but nothing is added after the final newline:
// "a\nb\n" must not end in stray spaces.
TEST(EscapeChildOutput, LayoutKeptControlsEscapedAndNoLinePassesForAnEntry) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  };
  // The C1 literal is split after \x9b because a hex escape takes in every hex digit that follows,
  // here the 2 of "2J".
  const Case cases[] = {
      {"one line", "done\n", "done\n"},
      {"later lines indented, the last newline kept", "a\nb\n\tc\n", "a\n  b\n  \tc\n"},
      {"an entry-shaped line and an empty one", "x\n2026/01/01 00:00:00 forged\n\ny",
       "x\n  2026/01/01 00:00:00 forged\n  \n  y"},
      {"carriage return and terminal escapes", "50%\r100%\x1b[2K\x1b]0;title\x07\n",
       "50%\\r100%\\x1b[2K\\x1b]0;title\\x07\n"},
      {"C1 controls and invalid bytes",
       "\xc2\x9b"
       "2J \xff \xc3\xa9",
       "\\u009b2J \\xff \xc3\xa9"},
      {"NUL and DEL", "a\x00\x7f"s, "a\\x00\\x7f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeChildOutput(c.output), c.want) << c.name;
  }
}

// One other character keeps a line whole, even the spaces in "- - - - -"; a dropped line takes its
// newline with it.
TEST(WithoutProgressLines, OnlyLinesOfProgressCharactersGo) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  };
  const Case cases[] = {
      {"openssl's key generation alone", "....+..+++++++*..+\n..++++*\n-----\n", ""},
      {"progress around a message", "..++*\nCan't open key.pem\n-----\nerror:0A000086\n",
       "Can't open key.pem\nerror:0A000086\n"},
      {"a last line without newline", "done\n+++*", "done\n"},
      {"empty lines stay", "a\n\n...\nb\n", "a\n\nb\n"},
      {"a line with anything else stays", "- - - - -\n-- note\n.+* x\n",
       "- - - - -\n-- note\n.+* x\n"},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withoutProgressLines(c.output), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ingress
