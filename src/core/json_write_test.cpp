/*
 * Holds the JSON writer to exact expected text, then checks random strings and doubles by reading
 * the output back. The fixed tables cover escapes, the number form on both sides of its limits,
 * key order and indentation. The random tests work out what to expect from decodeRune(),
 * from_chars() and parse(), so a failure there can also lie in the decoder or the parser. Their
 * generators have fixed seeds, so a run can be repeated.
 */
#include "core/json_write.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "core/json_read.h"
#include "core/unicode.h"

namespace ingress::json {
namespace {

std::string jsonQuoted(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

TEST(AppendQuoted, EscapesCorpus) {
  // Where the expected text contains raw UTF-8 or the byte 0x7F, it is an ordinary literal instead
  // of a raw one. The ill-formed rows cover overlong forms (c0 80), encoded surrogates (ed a0 80),
  // a value above U+10FFFF (f4 90 80 80) and truncated sequences (e2 82). A whole sequence before
  // a truncated one, as in e2 82 ac e2 82, must still come through intact.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text / 123", R"("plain text / 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\u2027\u202A", "\"\u2027\u202A\""},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},
      // Each byte that is not part of valid UTF-8 becomes one \ufffd.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80\xed\xb0\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82\xac\xe2\x82", "\"\u20ac\\ufffd\\ufffd\""},
      {"\x80<", R"("\ufffd\u003c")"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(jsonQuoted(in), want) << testing::PrintToString(in);
}

// Random strings built from tricky pieces: the output is printable ASCII plus valid UTF-8 other
// than U+2028/9, and reads back as the input with each invalid byte replaced by U+FFFD.
TEST(AppendQuoted, RandomTrickyStringsReadBack) {
  // The pieces include broken sequences on purpose, since joining them can make or spoil a
  // character. The last one is a backslash followed by the text u0041, which has to come back as
  // those six characters and not as A.
  const std::string pieces[] = {
      "a",
      "\"",
      "\\",
      "/",
      "<",
      ">",
      "&",
      "\n",
      "\x01",
      "\x1f",
      std::string("\0", 1),
      "\x7f",
      "\u00e9",
      "\u2028",
      "\u2029",
      "\uFFFD",
      "\U0010FFFF",
      "\xff",
      "\xc0\x80",
      "\xed\xa0\x80",
      "\xe2\x82",
      "\xf0\x9f\x98",
      "\x80",
      "\\u0041",
  };
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int n = 0; n < 5000; ++n) {
    std::string s;
    // Between 0 and 12 pieces, so the empty string is tried too.
    for (int k = length(rng); k > 0; --k) s += pieces[pick(rng)];
    const std::string out = jsonQuoted(s);

    for (std::size_t i = 0; i < out.size();) {
      const Rune r = decodeRune(out, i);
      // Walks the output by decoded characters. ASSERT leaves the test at the first bad one,
      // before its value is looked at.
      ASSERT_TRUE(r.valid) << testing::PrintToString(s);
      ASSERT_GE(r.value, 0x20u);
      ASSERT_TRUE(r.value != '<' && r.value != '>' && r.value != '&');
      ASSERT_TRUE(r.value != 0x2028 && r.value != 0x2029);
      i += r.size;
    }
    std::string want;
    // The expected text is decoded from the joined string, not piece by piece, because neighbours
    // can complete each other: e2 82 followed by 80 is the valid character U+2080.
    for (std::size_t i = 0; i < s.size();) {
      const Rune r = decodeRune(s, i);
      if (r.valid) {
        want.append(s, i, r.size);
      } else {
        appendRune(want, 0xFFFD);
      }
      i += r.size;
    }
    auto back = parse(out);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->asString(), want) << testing::PrintToString(s);
  }
}

TEST(FormatNumber, TrickyDoubles) {
  const double inf = std::numeric_limits<double>::infinity();
  // The neighbours of both limits show where the form changes: 1e21 gets an exponent while the
  // double just below it is written out in full, and 1e-6 is written out while the double just
  // below it gets an exponent. 123456789012345678901 comes out as 123456789012345680000, because
  // 17 digits already identify the double and zeros fill the remaining places.
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5, "1.5"},
      {-123.456, "-123.456"},
      {100.0, "100"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1e21, "-1e+21"},
      {1e100, "1e+100"},
      {1.2345e300, "1.2345e+300"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {-1e-6, "-0.000001"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.23e-18, "1.23e-18"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740993.0, "9007199254740992"},
      {9223372036854775808.0, "9223372036854776000"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {inf, "null"},
      {-inf, "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(formatNumber(in), want);
}

// Random bit patterns: the text reads back to the same double (from_chars and our parser),
// and uses the exponent form exactly outside [1e-6, 1e21), with no leading exponent zeros.
TEST(FormatNumber, RandomDoublesRoundTrip) {
  std::mt19937_64 rng(2024);
  for (int n = 0; n < 200000; ++n) {
    // Random bits spread over all exponents, subnormals included, where a uniform range would give
    // hardly any small values. Infinities and NaN also turn up and are skipped, as they are
    // written as null.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = formatNumber(d);

    double back = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    // The pointer check makes sure that the whole text was a number and not just its beginning.
    ASSERT_TRUE(ec == std::errc{} && ptr == text.data() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;

    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << text;
    // A large whole double within the int64 range is written without point or exponent and so is
    // read as an Int; asDouble() must give d for it as well.
    ASSERT_EQ(parsed->asDouble(), d) << text;

    const double abs = std::fabs(d);
    // Zero lies below 1e-6 but is written without an exponent, so it needs its own exclusion.
    const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
    const std::size_t e = text.find('e');
    ASSERT_EQ(e != std::string::npos, exponent) << text;
    if (exponent) {
      ASSERT_TRUE(text[e + 1] == '+' || text[e + 1] == '-') << text;
      // The character after the sign is the first exponent digit, so a padded "1e-07" would fail
      // here.
      ASSERT_NE(text[e + 2], '0') << text;
    }
  }
}

TEST(Writer, ObjectValuesInByteOrderLastDuplicateWins) {
  Object o;
  // The empty key sorts first and "a" before the longer "a\x7f". The accented key must come last:
  // its first byte is 0xC3, which would sort to the front if bytes were compared as signed.
  o.members() = {{"b", 1},      {"a", "first"}, {"\u00e9", true}, {"Z", nullptr},
                 {"a", "last"}, {"", 0},        {"z", Array{}},   {"a\x7f", 2}};
  EXPECT_EQ(toText(Value(o)),
            "{\"\":0,\"Z\":null,\"a\":\"last\",\"a\x7f\":2,\"b\":1,\"z\":[],\"\u00e9\":true}");
}

TEST(Writer, RecordsKeepTheCallersOrder) {
  Writer w;
  w.beginObject();
  w.key("task_id");
  w.string("t<1>");
  w.key("retry_count");
  w.integer(std::numeric_limits<std::int64_t>::min());
  w.key("result");
  // The nested object was built as y, x and must come out as x, y, while the keys of the record
  // around it stay in call order. This marks the border between the two ordering rules.
  w.value(Value(Object{{"y", 0.5}, {"x", Array{1, "s", nullptr}}}));
  w.key("ok");
  w.boolean(false);
  w.key("n");
  w.number(1e21);
  w.endObject();
  EXPECT_EQ(w.text(), R"({"task_id":"t\u003c1\u003e","retry_count":-9223372036854775808,)"
                      R"("result":{"x":[1,"s",null],"y":0.5},"ok":false,"n":1e+21})");
}

// Empty containers stay on one line at each depth, and a scalar root gets no line break at all.
// Members are sorted in this layout too: "t1" is written before "t2" although it was given second.
TEST(Writer, IndentedLayout) {
  const std::pair<Value, std::string> cases[] = {
      {Value(Object{{"tasks", Object{}}}), "{\n  \"tasks\": {}\n}"},
      {Value(Object{{"tasks", nullptr}}), "{\n  \"tasks\": null\n}"},
      {Value(Object{}), "{}"},
      {Value(Array{}), "[]"},
      {Value("x"), "\"x\""},
      {Value(Array{1, Array{}, Array{Array{2}}}),
       "[\n  1,\n  [],\n  [\n    [\n      2\n    ]\n  ]\n]"},
      {Value(Object{{"tasks", Object{{"t2", nullptr},
                                     {"t1", Object{{"status", "hung"},
                                                   {"result", Object{{"b", Array{}}, {"a", 1.5}}},
                                                   {"error", Object{}}}}}}}),
       "{\n"
       "  \"tasks\": {\n"
       "    \"t1\": {\n"
       "      \"error\": {},\n"
       "      \"result\": {\n"
       "        \"a\": 1.5,\n"
       "        \"b\": []\n"
       "      },\n"
       "      \"status\": \"hung\"\n"
       "    },\n"
       "    \"t2\": null\n"
       "  }\n"
       "}"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(toText(v, Layout::kIndented), want);
}

TEST(Writer, IndentedRecordWithEmptyMembers) {
  // The same layout made by direct calls. A begin call followed at once by its end call must give
  // [] or {}, and the member after it must still get its comma.
  Writer w(Layout::kIndented);
  w.beginObject();
  w.key("task_id");
  w.string("a");
  w.key("list");
  w.beginArray();
  w.endArray();
  w.key("map");
  w.beginObject();
  w.endObject();
  w.key("items");
  w.beginArray();
  w.beginObject();
  // This is the first member of an object inside an array, so no comma may precede it, and three
  // open levels give six spaces of indent.
  w.key("k");
  w.integer(1);
  w.endObject();
  w.endArray();
  w.endObject();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"task_id\": \"a\",\n"
            "  \"list\": [],\n"
            "  \"map\": {},\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"k\": 1\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(Writer, WritesValuesNestedToTheParseLimit) {
  // The deepest text that parse() accepts. The result is compared as text, which avoids walking
  // two deep trees with ==.
  std::string text(kMaxDepth, '[');
  text.append(kMaxDepth, ']');
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(toText(*v), text);
}

}  // namespace
}  // namespace ingress::json
