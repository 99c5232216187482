/*
 * Holds the JSON reader to tables of texts, each with the value or the exact error message it must
 * give. Whole-text parse() is pinned down first: values, strings, numbers, errors and depth.
 * Reader is then compared with parse() on the same texts, so a change to one that the other does
 * not share fails here. The Fields tests get their input from parseOrEmpty(), where a slip in the
 * JSON would give an empty object and lookups full of zero values. A Fields object keeps its first
 * type error, so the order of lookups inside a test matters.
 */
#include "core/json_read.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/json_write.h"

namespace ingress::json {
namespace {

// The two ends of the range in which a literal without fraction or exponent stays an integer; one
// step beyond either end it is read as a double.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

TEST(Parse, Values) {
  const std::pair<std::string, Value> cases[] = {
      {"null", nullptr},
      {" \t\r\ntrue\n", true},
      {"false", false},
      {"\"\"", ""},
      {"[]", Array{}},
      {"{}", Object{}},
      {" [ 1 , \"a\" , [ ] , { } , null ] ", Array{1, "a", Array{}, Object{}, nullptr}},
      {R"({"a":{"b":[true,{"c":null}]},"d":-1})",
       Object{{"a", Object{{"b", Array{true, Object{{"c", nullptr}}}}}}, {"d", -1}}},
      // Duplicate keys stay, in document order.
      {R"({"k":1,"K":2,"k":3})", Object{{"k", 1}, {"K", 2}, {"k", 3}}},
  };
  // The loop variable binds by reference, so no Value tree is copied for the sake of the
  // comparison.
  for (const auto& [text, want] : cases) {
    auto v = parse(text);
    // ASSERT rather than EXPECT: it leaves the test on failure, before the lines below dereference
    // a result that holds no value.
    ASSERT_TRUE(v) << text << ": " << v.error().message();
    EXPECT_EQ(*v, want) << text << " read as " << toText(*v);
  }
}

TEST(Parse, Strings) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9\u20ac")", "A\u00e9\u00e9\u20ac"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\uDBFF\uDFFF")", "\U0010FFFF"},
      // Unpaired surrogate escapes become U+FFFD; what follows is read on its own.
      {R"("\ud800")", "\uFFFD"},
      {R"("\ud800x")", "\uFFFDx"},
      {R"("\ud800\ud800")", "\uFFFD\uFFFD"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\ud800\n")", "\uFFFD\n"},
      {R"("\udc00")", "\uFFFD"},
      {R"("\udc00\ud800")", "\uFFFD\uFFFD"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      // Raw bytes, valid UTF-8 or not, are kept as they are.
      {"\"caf\u00e9 \U0001F600 \x7f\"", "caf\u00e9 \U0001F600 \x7f"},
      {"\"\xff\xc0\x80\xed\xa0\x80\xe2\x82\"", "\xff\xc0\x80\xed\xa0\x80\xe2\x82"},
  };
  for (const auto& [text, want] : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().message();
    ASSERT_TRUE(v->isString()) << text;
    EXPECT_EQ(v->asString(), want) << text;
  }
}

// The spelling decides the kind: digits that fit in an int64 give an Int, while a fraction, an
// exponent or a value out of that range gives a Double. "-0" is a Double as well, since an integer
// could not keep the sign.
TEST(Parse, Numbers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    Value want;
  };
  // 9007199254740993 is 2^53 + 1, which no double can hold, so that row fails if integers are ever
  // read by way of a double; with ".0" added it must round to 9007199254740992. "0.001e309" shows
  // that the exponent alone cannot decide overflow: the value is 1e306. "2.4e-324" lies below half
  // of the smallest subnormal, about 4.94e-324, and so rounds to zero.
  const Case cases[] = {
      {"0", 0},
      {"-0", -0.0},
      {"42", 42},
      {"9223372036854775807", kInt64Max},
      {"-9223372036854775808", kInt64Min},
      {"9007199254740993", std::int64_t{9007199254740993}},
      {"9223372036854775808", 9223372036854775808.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"100000000000000000000", 1e20},
      {"1.0", 1.0},
      {"1e2", 100.0},
      {"1E+2", 100.0},
      {"-0.0", -0.0},
      {"0e0", 0.0},
      {"1e-2", 0.01},
      {"0.1", 0.1},
      {"0.30000000000000004", 0.30000000000000004},
      {"9007199254740993.0", 9007199254740992.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"2.2250738585072012e-308", 2.2250738585072012e-308},
      {"4.9406564584124654e-324", 5e-324},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      // Exactly halfway between 1 and the next double: ties to even; a digit more rounds up.
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.000000000000000111022302462515654042363166809082031250001", 1.0000000000000002},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
      // Beyond the double range: infinite; below it: zero of the same sign.
      {"1e400", inf},
      {"-1e400", -inf},
      {"1.7976931348623159e308", inf},
      {"1000e306", inf},
      {"1e99999999999999999999999", inf},
      {"0.001e309", 1e306},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.00001e-320", 0.0},
      {"1e-99999999999999999999999", 0.0},
      {"2.4e-324", 0.0},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    // The kind is checked first because the branch below picks the accessor by it and calls the
    // same one on the expected value.
    ASSERT_EQ(v->kind(), c.want.kind()) << c.text;
    if (v->isInt()) {
      EXPECT_EQ(v->asInt(), c.want.asInt()) << c.text;
    } else {
      // Compared as bits because == holds 0.0 and -0.0 to be equal, which would let a lost sign
      // through.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(v->asDouble()),
                std::bit_cast<std::uint64_t>(c.want.asDouble()))
          << c.text << " read as " << v->asDouble();
    }
  }
}

TEST(Parse, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"\\", "unexpected end of JSON input"},
      {"\"\\u12", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"{\"a\":1}x", "invalid character 'x' after the JSON value at offset 7"},
      {"1 2", "invalid character '2' after the JSON value at offset 2"},
      {"01", "invalid character '1' after the JSON value at offset 1"},
      {"[] []", "invalid character '[' after the JSON value at offset 3"},
      {std::string("{}\0", 3), "invalid character byte 0x00 after the JSON value at offset 2"},
      {"[1 2]", "invalid character '2', expected ',' or ']' after an array element at offset 3"},
      {"[1,]", "invalid character ']', expected the beginning of a value at offset 3"},
      {"{\"a\":1,}", "invalid character '}', expected a string for an object key at offset 7"},
      {"{,}", "invalid character ',', expected a string for an object key at offset 1"},
      {"{1:2}", "invalid character '1', expected a string for an object key at offset 1"},
      {"{\"a\" 1}", "invalid character '1', expected ':' after an object key at offset 5"},
      {"{\"a\":1 \"b\":2}",
       "invalid character '\"', expected ',' or '}' after an object member at offset 7"},
      {"'a'", "invalid character ''', expected the beginning of a value at offset 0"},
      {"+1", "invalid character '+', expected the beginning of a value at offset 0"},
      {".5", "invalid character '.', expected the beginning of a value at offset 0"},
      {"NaN", "invalid character 'N', expected the beginning of a value at offset 0"},
      {"-Infinity", "invalid number at offset 0"},
      {"1.e5", "invalid number at offset 0"},
      {"[-x]", "invalid number at offset 1"},
      {"1ex", "invalid number at offset 0"},
      {"nul ", "invalid character ' ', expected literal null at offset 3"},
      {"True", "invalid character 'T', expected the beginning of a value at offset 0"},
      {"\xef\xbb\xbf{}",
       "invalid character byte 0xef, expected the beginning of a value at offset 0"},
      {"\"a\nb\"", "control character byte 0x0a in string at offset 2"},
      {"\"\t\"", "control character byte 0x09 in string at offset 1"},
      {"\"\\x\"", "invalid escape 'x' in string at offset 1"},
      {"\"\\U0041\"", "invalid escape 'U' in string at offset 1"},
      {"\"\\u12g4\"", "invalid \\u escape in string at offset 5"},
  };
  for (const auto& [text, want] : cases) {
    auto v = parse(text);
    // PrintToString shows the NUL, control and non-ASCII bytes of these texts in escaped form, so
    // a failure stays readable.
    ASSERT_FALSE(v) << testing::PrintToString(text) << " read as " << toText(*v);
    EXPECT_EQ(v.error().message(), want) << testing::PrintToString(text);
  }
}

TEST(Parse, DepthLimit) {
  // depth opening brackets followed by as many closing ones, so the innermost array is empty.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(kMaxDepth)));
  // An empty container counts as a level too.
  auto deep = parse(nested(kMaxDepth + 1));
  // With offsets counted from zero, bracket number 10001 stands at offset 10000, and that is the
  // one refused.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "nesting deeper than 10000 at offset 10000");

  // The same limit for objects: kMaxDepth of them, each the only member of the one around it, with
  // 1 in the middle. The text is accepted as it stands, and a single array around it is one level
  // too many, which shows that arrays and objects share one count.
  std::string objects;
  for (std::size_t i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxDepth, '}');
  EXPECT_TRUE(parse(objects));
  EXPECT_FALSE(parse("[" + objects + "]"));

  // 1 MiB of opening brackets fails cleanly instead of exhausting the stack.
  auto hostile = parse(std::string(1 << 20, '['));
  // The text is also unfinished, but the error must be the depth one at offset 10000: reading
  // stops at the first bracket over the limit and does not go on to the end of the input.
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().message(), "nesting deeper than 10000 at offset 10000");
}

// Reading, writing and destroying a value nested to the limit fits in a small thread stack:
// none of them recurses per level.
TEST(Parse, DeepValuesNeedNoDeepStack) {
  // Carries the input to the thread and the verdict back. The text is kMaxDepth - 1 arrays around
  // one object, exactly at the limit, so both kinds of container are covered. ok starts as false
  // and turns true only if the value was read and written back unchanged.
  struct Job {
    std::string text;
    bool ok = false;
  } job{std::string(kMaxDepth - 1, '[') + R"({"a":1})" + std::string(kMaxDepth - 1, ']')};
  // A lambda without captures converts to the plain function pointer that pthread_create takes,
  // which is why the job arrives through arg. The parsed value is local to it, so its destruction
  // runs on the small stack too. The outcome goes into ok and is asserted by the test's own
  // thread.
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    auto v = parse(j->text);
    j->ok = v && toText(*v) == j->text;
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 256 KiB shared among 10000 levels is about 26 bytes a level, too little for a call per level,
  // so recursion in any of the three steps would overflow the stack.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  // The join has to come before ok is read: it waits for the thread's write, and job lives in this
  // function's frame, which must outlast the thread.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.ok);
}

// The value ends where its own grammar ends, even with no separator: "12abc" gives 12, and "[1]]"
// stops after the first closing bracket.
TEST(ParseFirst, IgnoresWhatFollowsTheFirstValue) {
  const std::pair<std::string, Value> cases[] = {
      {"{}xyz", Object{}}, {" 1 2", 1},         {"12abc", 12},
      {"[1]]", Array{1}},  {"\"a\"\"b\"", "a"}, {"null,", nullptr},
  };
  for (const auto& [text, want] : cases) {
    auto v = parseFirst(text);
    ASSERT_TRUE(v) << text << ": " << v.error().message();
    EXPECT_EQ(*v, want) << text;
  }
  // Only text after the value is ignored. Empty input and an error inside the first value fail
  // with the messages parse() gives.
  EXPECT_EQ(parseFirst("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(parseFirst("[1,]x").error().message(),
            "invalid character ']', expected the beginning of a value at offset 3");
}

// An object read member by member (anything else whole) reads what parse() reads, and fails
// where it fails, with the same error and offset; the object entered counts toward the depth.
TEST(Reader, MemberByMemberReadsWhatParseReads) {
  auto read = [](std::string_view text) -> Result<Value> {
    Reader r(text);
    // When the text does not begin an object, value() reads it whole, and end() then rejects
    // trailing text as parse() would.
    if (!r.enter('{')) {
      auto v = r.value();
      if (!v || !r.end()) return fail(*r.failed());
      return v;
    }
    Object o;
    // leave() answers true for an object that closes at once, so "{}" skips the loop. Otherwise at
    // least one member is due, hence do-while: next() is true when another member follows and
    // false at the closing brace or on an error.
    if (!r.leave('}')) {
      do {
        auto k = r.key();
        // A failed key or value only leaves the loop; the check after it picks up the error that
        // the reader has recorded.
        if (!k) break;
        auto v = r.value();
        if (!v) break;
        o.members().emplace_back(std::move(*k), std::move(*v));
      } while (r.next('}'));
    }
    // Reached both after the closing brace and after a failure. The order matters: end() is asked
    // only if nothing has failed yet, and if it refuses trailing text, failed() must then hold
    // that error for the dereference.
    if (r.failed() || !r.end()) return fail(*r.failed());
    return Value(std::move(o));
  };
  // One level short of the limit. As a member of an object it reaches the limit exactly and must
  // be read; with one more array around it, it must fail.
  const std::string deepest = std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  const std::string cases[] = {
      "{}",
      R"( { "a" : 1 , "b":[1,{"c":null}], "a": "again" } )",
      "[1, 2]",
      "null",
      R"("s")",
      "{\"a\":" + deepest + "}",
      "{\"a\":[" + deepest + "]}",
      "{\"a\":1}x",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{",
      "{\"a\":1",
      "{\"a\":1 \"b\":2}",
      "{1:2}",
      "\"s\" x",
      "",
  };
  for (const std::string& text : cases) {
    // Cut to 40 characters because the deep cases are about 20000 characters long.
    SCOPED_TRACE(text.substr(0, 40));
    const Result<Value> want = parse(text);
    const Result<Value> got = read(text);
    // If the two disagree, exactly one of them holds an error, and the conditional picks that one
    // for the message.
    ASSERT_EQ(got.has_value(), want.has_value()) << (want ? got.error() : want.error()).message();
    if (want) {
      // As text: the writer walks a deep value without recursing, as == would.
      EXPECT_EQ(toText(*got), toText(*want));
    } else {
      EXPECT_EQ(got.error().message(), want.error().message());
    }
  }
}

// A valid value passes through whatever its kind, so "[1]" stays an array. Trailing text counts as
// a failure: the good object before " x" is dropped and the result is empty.
TEST(ParseOrEmpty, FailuresBindAsEmptyObject) {
  EXPECT_EQ(parseOrEmpty("{\"a\":1}"), Value(Object{{"a", 1}}));
  EXPECT_EQ(parseOrEmpty("[1]"), Value(Array{1}));
  EXPECT_EQ(parseOrEmpty("{\"a\":1} x"), Value(Object{}));
  EXPECT_EQ(parseOrEmpty(""), Value(Object{}));
  EXPECT_EQ(parseOrEmpty("garbage"), Value(Object{}));
}

TEST(Fields, MatchesKeysExactlyOrIgnoringCaseLastWins) {
  const Value v = parseOrEmpty(R"({
    "Domain": "first", "domain": "second", "DOMAIN": "third",
    "\u212Aey": "kelvin",
    "\u017Fite": "long s",
    "\u0130d": 7, "APP_\u0130D": "dotted",
    "include_www": true, "Include_WWW": false,
    "api_port": 1, "api_port": 2,
    "unknown": {"deep": [1, 2]}
  })");
  Fields f(v);
  EXPECT_EQ(f.string("domain"), "third");
  EXPECT_EQ(f.string("key"), "kelvin");
  EXPECT_EQ(f.string("site"), "long s");
  // Dotted capital I has no simple case folding: it matches no "i".
  EXPECT_EQ(f.integer("id"), 0);
  EXPECT_EQ(f.string("app_id"), "");
  EXPECT_EQ(f.integer("\u0130D"), 7);
  // The first spelling matches exactly and holds true, yet the later one in other case wins: an
  // exact match has no priority over position.
  EXPECT_FALSE(f.boolean("include_www"));
  EXPECT_EQ(f.integer("api_port"), 2);
  EXPECT_EQ(f.string("missing"), "");
  // An absent key gives a null pointer here and a zero value from the typed getters, in neither
  // case with an error.
  EXPECT_EQ(f.find("missing"), nullptr);
  EXPECT_FALSE(f.error());
}

TEST(Fields, NullAndWrongTypesLeaveZeroValues) {
  const Value v = parseOrEmpty(R"({
    "s_null": null, "b_null": null, "i_null": null, "l_null": null, "o_null": null,
    "s_num": 5, "b_str": "true", "i_str": "1", "l_str": "a", "o_arr": [],
    "later": "read", "s_over": "x", "S_OVER": null, "i_over": 3, "I_OVER": "3"
  })");
  Fields f(v);
  EXPECT_EQ(f.string("s_null"), "");
  EXPECT_FALSE(f.boolean("b_null"));
  EXPECT_EQ(f.integer("i_null"), 0);
  EXPECT_TRUE(f.strings("l_null").empty());
  EXPECT_EQ(f.object("o_null"), nullptr);
  // Null counts as absent and is no type error. This must be checked before the lookups below,
  // because an error once recorded stays.
  EXPECT_FALSE(f.error());

  // This lookup comes first among the wrong types, so its error is the one expected at the end of
  // the test.
  EXPECT_EQ(f.string("s_num"), "");
  ASSERT_TRUE(f.error());
  EXPECT_EQ(f.error()->message(), "\"s_num\": expected a string, found a number");
  EXPECT_FALSE(f.boolean("b_str"));
  EXPECT_EQ(f.integer("i_str"), 0);
  EXPECT_TRUE(f.strings("l_str").empty());
  EXPECT_EQ(f.object("o_arr"), nullptr);
  // An earlier error does not stop later lookups from returning good values.
  EXPECT_EQ(f.string("later"), "read");
  // The last matching member decides, even when an earlier one held a good value.
  EXPECT_EQ(f.string("s_over"), "");
  EXPECT_EQ(f.integer("i_over"), 0);
  // Only the first type error is kept.
  EXPECT_EQ(f.error()->message(), "\"s_num\": expected a string, found a number");
}

// 1.0 and 1e2 are whole numbers but were read as Doubles because of their spelling, and integer()
// refuses them instead of converting. 9223372036854775808 is one above the int64 maximum and ends
// the same way.
TEST(Fields, TypeErrorMessages) {
  struct Case {
    std::string json;
    std::string message;
  };
  const Case cases[] = {
      {R"({"x":"a"})", "\"x\": expected an integer, found a string"},
      {R"({"x":1.0})", "\"x\": expected an integer, found a number that is not an int64 integer"},
      {R"({"x":1e2})", "\"x\": expected an integer, found a number that is not an int64 integer"},
      {R"({"x":9223372036854775808})",
       "\"x\": expected an integer, found a number that is not an int64 integer"},
      {R"({"x":true})", "\"x\": expected an integer, found a boolean"},
      {R"({"x":[]})", "\"x\": expected an integer, found an array"},
      {R"({"x":{}})", "\"x\": expected an integer, found an object"},
  };
  for (const Case& c : cases) {
    const Value v = parseOrEmpty(c.json);
    // A new Fields for each case, since one object would go on reporting the error of the first.
    Fields f(v);
    EXPECT_EQ(f.integer("x"), 0) << c.json;
    ASSERT_TRUE(f.error()) << c.json;
    EXPECT_EQ(f.error()->message(), c.message);
  }
}

TEST(Fields, IntegerBounds) {
  const Value v =
      parseOrEmpty(R"({"max":9223372036854775807,"min":-9223372036854775808,"neg0":-0,"zero":0})");
  Fields f(v);
  EXPECT_EQ(f.integer("max"), kInt64Max);
  EXPECT_EQ(f.integer("min"), kInt64Min);
  // "-0" is read as the double -0.0, yet integer() must accept it as 0 without an error, unlike
  // 1.0.
  EXPECT_EQ(f.integer("neg0"), 0);
  EXPECT_EQ(f.integer("zero"), 0);
  EXPECT_FALSE(f.error());
}

TEST(Fields, StringsAndObjects) {
  const Value v = parseOrEmpty(R"({"domains":["a",null,1,"b",{}],"result":{"k":[1]},"Tags":"x"})");
  Fields f(v);
  // Elements that are not strings become empty strings, so the others keep their positions. Null
  // does so quietly; the number at index 2 sets the error, and the object at index 4 comes too
  // late to replace it.
  EXPECT_EQ(f.strings("domains"), (std::vector<std::string>{"a", "", "", "b", ""}));
  ASSERT_TRUE(f.error());
  EXPECT_EQ(f.error()->message(), "\"domains[2]\": expected a string, found a number");

  const Object* result = f.object("result");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(*result, (Object{{"k", Array{1}}}));

  // A second Fields on the same value, because f already holds an error. The message names the key
  // as asked for, "tags", not "Tags" as the document spells it.
  Fields g(v);
  EXPECT_TRUE(g.strings("tags").empty());
  EXPECT_EQ(g.error()->message(), "\"tags\": expected an array of strings, found a string");
}

// The kind of the whole value is judged at construction, before any lookup. Null passes as an
// object without members; other kinds set the error, and lookups then give zero values. The
// optional second argument names the value in the message, with "JSON value" as the default.
TEST(Fields, NonObjectValues) {
  const Value nullValue;
  Fields null(nullValue);
  EXPECT_FALSE(null.error());
  EXPECT_EQ(null.string("a"), "");

  const Value arrayValue(Array{Object{{"a", "x"}}});
  Fields array(arrayValue, "task file");
  EXPECT_EQ(array.string("a"), "");
  ASSERT_TRUE(array.error());
  EXPECT_EQ(array.error()->message(), "task file: expected an object, found an array");

  const Value numberValue(1.5);
  Fields number(numberValue);
  EXPECT_EQ(number.error()->message(), "JSON value: expected an object, found a number");
}

}  // namespace
}  // namespace ingress::json
