/*
 * Turns JSON text into Value trees and reads the members of a parsed object as typed fields.
 * Parser does the scanning: its methods move one shared position past what they accept. parse and
 * parseFirst run one Parser over a text, while Reader makes a short-lived Parser for each call and
 * stores its position back only on success, so both follow the same grammar. Fields works on a
 * Value that is already parsed. Reader and Fields each keep just the first error, which the caller
 * has to ask for after reading.
 */
#include "core/json_read.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>

#include "core/ascii.h"
#include "core/unicode.h"

namespace ingress::json {
namespace {

constexpr char kEndOfInput[] = "unexpected end of JSON input";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// 'x' for a printable ASCII character, byte 0xNN for anything else.
std::string describe(char c) {
  // Made unsigned so that a byte from 0x80 up compares and prints as 128 to 255 where char is
  // signed. A line feed gives "byte 0x0a".
  const auto b = static_cast<unsigned char>(c);
  char buf[16];
  if (b >= 0x20 && b < 0x7F) {
    std::snprintf(buf, sizeof buf, "'%c'", b);
  } else {
    std::snprintf(buf, sizeof buf, "byte 0x%02x", b);
  }
  return buf;
}

// An infinite or zero double for a literal that from_chars found out of range: the literal's
// magnitude decides which (at least 1: too large; below 1: too small).
double outOfRange(std::string_view literal) {
  // number() has already checked the grammar, so the literal is not empty and holds at least one
  // digit.
  const bool negative = literal.front() == '-';
  if (negative) literal.remove_prefix(1);
  const std::size_t ePos = literal.find_first_of("eE");
  const std::string_view mantissa = literal.substr(0, ePos);
  const std::size_t dot = mantissa.find('.');
  const std::string_view intPart = mantissa.substr(0, dot);
  const std::string_view fracPart =
      dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);

  // Decimal exponent of the leading significant digit, before the literal's exponent.
  long long lead = 0;
  if (const std::size_t nz = intPart.find_first_not_of('0'); nz != std::string_view::npos) {
    // Counts the integer digits after the first nonzero one: "123" gives 2, as in 1.23e2.
    lead = static_cast<long long>(intPart.size() - nz - 1);
  } else {
    const std::size_t fz = fracPart.find_first_not_of('0');
    // Counts the places after the point up to the first nonzero digit: "0.001" gives -3. With
    // "e-400" behind it the sum is -403, so the result is zero; "1e400" gives 0 + 400 and becomes
    // infinite.
    lead = -static_cast<long long>(fz == std::string_view::npos ? 0 : fz + 1);
  }
  long long exp = 0;
  if (ePos != std::string_view::npos) {
    std::string_view e = literal.substr(ePos + 1);
    const bool expNegative = !e.empty() && e.front() == '-';
    if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
    // Saturate: only the sign of lead + exp matters.
    for (char c : e) {
      exp = exp * 10 + (c - '0');
      // Stopping here also keeps exp from overflowing on a literal with a very long exponent.
      if (exp > 1'000'000'000'000LL) break;
    }
    if (expNegative) exp = -exp;
  }
  const double magnitude = lead + exp >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

class Parser {
 public:
  // Reads `text` from `pos` on; `outerDepth` containers opened around that point count toward
  // kMaxDepth.
  explicit Parser(std::string_view text, std::size_t pos = 0, std::size_t outerDepth = 0)
      : text_(text), pos_(pos), outerDepth_(outerDepth) {}

  Result<Value> value();
  // Fails unless only white space is left.
  Status end();
  // After an object's '{' or ',': the key, the colon and the white space before the value.
  Result<std::string> memberKey();
  // True (and stepped over) when the next character after white space is `c`.
  bool consume(char c) {
    // The white space stays skipped even when the answer is false. Reader::next relies on this:
    // its error then names the offending character and not the space before it.
    skipWhiteSpace();
    if (atEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // "unexpected end of JSON input" at the end, else the character met and what was expected.
  std::unexpected<Error> unexpected(std::string_view expected) const {
    if (atEnd()) return fail(kEndOfInput);
    return failAt(
        "invalid character " + describe(text_[pos_]) + ", expected " + std::string(expected), pos_);
  }
  std::size_t pos() const { return pos_; }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  void skipWhiteSpace() {
    while (!atEnd() && isWhiteSpace(text_[pos_])) ++pos_;
  }
  std::unexpected<Error> failAt(std::string_view problem, std::size_t offset) const {
    return fail(std::string(problem) + " at offset " + std::to_string(offset));
  }

  // A string, number, true, false or null at pos_ (not at the end).
  Result<Value> scalar();
  Result<std::string> string();
  // At the backslash of an escape at pos_: appends what it stands for (an unpaired
  // surrogate as U+FFFD).
  Status escape(std::string& out);
  Result<Value> number();
  Result<Value> literal(std::string_view word, Value v);
  // Reads a \u escape's four hex digits at pos_ (just after "\u").
  Result<char32_t> hex4();

  // Only a view: the caller's text must outlive the Parser.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t outerDepth_ = 0;
};

Status Parser::end() {
  skipWhiteSpace();
  if (!atEnd()) {
    return failAt("invalid character " + describe(text_[pos_]) + " after the JSON value", pos_);
  }
  return {};
}

Result<char32_t> Parser::hex4() {
  char32_t u = 0;
  for (int k = 0; k < 4; ++k) {
    if (atEnd()) return fail(kEndOfInput);
    const int h = hexValue(text_[pos_]);
    // The offset is that of the bad digit, as pos_ moves on only after a digit is accepted.
    if (h < 0) return failAt("invalid \\u escape in string", pos_);
    u = (u << 4) | static_cast<char32_t>(h);
    ++pos_;
  }
  return u;
}

Result<std::string> Parser::string() {
  // The caller must have checked that pos_ is at a quotation mark; it is skipped without a look.
  ++pos_;  // the opening quotation mark
  std::string out;
  while (true) {
    // Copy the run of bytes that need no attention in one go.
    const std::size_t run = pos_;
    while (!atEnd()) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
      // refused as control characters.
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++pos_;
    }
    out.append(text_.substr(run, pos_ - run));
    if (atEnd()) return fail(kEndOfInput);

    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c != '\\') return failAt("control character " + describe(c) + " in string", pos_);

    if (auto escaped = escape(out); !escaped) return std::unexpected(std::move(escaped.error()));
  }
}

Status Parser::escape(std::string& out) {
  // Keeps the offset of the backslash, which is where an invalid escape is reported.
  const std::size_t start = pos_++;
  if (atEnd()) return fail(kEndOfInput);
  switch (text_[pos_++]) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return failAt("invalid escape " + describe(text_[pos_ - 1]) + " in string", start);
  }
  auto u = hex4();
  if (!u) return std::unexpected(std::move(u.error()));
  char32_t cp = *u;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate counts only when a low surrogate escape follows at once.
    const bool lowFollows =
        pos_ + 6 <= text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u';
    char32_t low = 0;
    if (lowFollows) {
      // A second Parser reads the four digits ahead, so pos_ stays put if they turn out not to be
      // a low surrogate. A malformed escape leaves low at 0 and is then met, and reported, by the
      // next round of string().
      Parser peek(text_);
      peek.pos_ = pos_ + 2;
      if (auto l = peek.hex4()) low = *l;
    }
    if (low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      pos_ += 6;
    } else {
      cp = 0xFFFD;
    }
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    cp = 0xFFFD;
  }
  appendRune(out, cp);
  return {};
}

Result<Value> Parser::number() {
  const std::size_t start = pos_;
  // Requires at least one digit, which rejects "-", "1." and "1e+".
  auto digits = [&]() -> Status {
    if (atEnd()) return fail(kEndOfInput);
    if (!isDigit(text_[pos_])) return failAt("invalid number", start);
    while (!atEnd() && isDigit(text_[pos_])) ++pos_;
    return {};
  };

  if (text_[pos_] == '-') ++pos_;
  // A leading zero ends the integer part. In "012" the number is 0, and the "1" is left for the
  // caller, which accepts only a separator, a closing bracket or the end there.
  if (!atEnd() && text_[pos_] == '0') {
    ++pos_;
  } else if (auto s = digits(); !s) {
    return std::unexpected(std::move(s.error()));
  }
  bool integral = true;
  if (!atEnd() && text_[pos_] == '.') {
    ++pos_;
    integral = false;
    if (auto s = digits(); !s) return std::unexpected(std::move(s.error()));
  }
  if (!atEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    integral = false;
    if (!atEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (auto s = digits(); !s) return std::unexpected(std::move(s.error()));
  }

  const std::string_view literal = text_.substr(start, pos_ - start);
  const char* first = literal.data();
  const char* last = first + literal.size();
  if (integral) {
    // "-0" is negative zero: as an integer it would lose its sign, and a value written back
    // would turn from "-0" into "0". Integer fields still read it as 0 (Fields::integer).
    if (literal == "-0") return Value(-0.0);
    std::int64_t i = 0;
    // An integer beyond int64 fails here and falls through to the double below:
    // 9223372036854775808 becomes a Double.
    if (auto [ptr, ec] = std::from_chars(first, last, i); ec == std::errc{} && ptr == last) {
      return Value(i);
    }
  }
  double d = 0;
  const auto [ptr, ec] = std::from_chars(first, last, d, std::chars_format::general);
  // from_chars leaves d unchanged when out of range and does not say whether the literal was too
  // large or too small, so the text itself has to decide.
  if (ec == std::errc::result_out_of_range) return Value(outOfRange(literal));
  if (ec != std::errc{} || ptr != last) return failAt("invalid number", start);
  return Value(d);
}

Result<Value> Parser::literal(std::string_view word, Value v) {
  for (char c : word) {
    if (atEnd()) return fail(kEndOfInput);
    // Stops at the first wrong character, so "nulx" is reported at the "x". Letters after a
    // complete word, as in "nullx", are left for the caller to refuse.
    if (text_[pos_] != c) return unexpected("literal " + std::string(word));
    ++pos_;
  }
  return v;
}

Result<std::string> Parser::memberKey() {
  skipWhiteSpace();
  // A key is required after a comma too, so a trailing comma as in {"a":1,} fails here.
  if (atEnd() || text_[pos_] != '"') return unexpected("a string for an object key");
  auto k = string();
  if (!k) return k;
  skipWhiteSpace();
  if (atEnd() || text_[pos_] != ':') return unexpected("':' after an object key");
  ++pos_;
  return k;
}

Result<Value> Parser::scalar() {
  const char c = text_[pos_];
  if (c == '"') {
    auto text = string();
    if (!text) return std::unexpected(std::move(text.error()));
    return Value(std::move(*text));
  }
  if (c == '-' || isDigit(c)) return number();
  if (c == 't') return literal("true", true);
  if (c == 'f') return literal("false", false);
  if (c == 'n') return literal("null", nullptr);
  return unexpected("the beginning of a value");
}

// Keeps the open containers in a vector, so deep nesting costs heap and not call stack. For
// {"a":[1]} the object and the array are pushed, 1 goes into the array, the array is popped and
// becomes v, and the inner loop then stores it under "a" and pops the object the same way.
Result<Value> Parser::value() {
  // Open containers, innermost last; an object's frame holds the key of its pending member.
  struct Frame {
    Value container;
    std::string key;
  };
  std::vector<Frame> open;

  while (true) {
    // Read one value: a scalar, an empty container, or the start of a container.
    skipWhiteSpace();
    if (atEnd()) return fail(kEndOfInput);
    Value v;
    const char c = text_[pos_];
    if (c == '{' || c == '[') {
      // Checked before pos_ moves, so the offset names the bracket. An empty container counts as a
      // level too.
      if (open.size() + outerDepth_ >= kMaxDepth) {
        return failAt("nesting deeper than " + std::to_string(kMaxDepth), pos_);
      }
      ++pos_;
      skipWhiteSpace();
      const char close = c == '{' ? '}' : ']';
      // Emptiness has to be settled here, since an opened frame expects a value next. That is also
      // why [1,] fails: the "]" reaches scalar(), which refuses it.
      if (!atEnd() && text_[pos_] == close) {
        ++pos_;
        v = c == '{' ? Value(Object{}) : Value(Array{});
      } else if (c == '[') {
        open.push_back({Value(Array{}), {}});
        continue;
      } else {
        auto k = memberKey();
        if (!k) return std::unexpected(std::move(k.error()));
        open.push_back({Value(Object{}), std::move(*k)});
        continue;
      }
    } else {
      auto scalar = this->scalar();
      if (!scalar) return scalar;
      v = std::move(*scalar);
    }

    // Hand the finished value to its container, closing every container that ends here.
    while (true) {
      // pos_ now stands right after the outermost value. What follows is not examined here; parse
      // checks it with end(), and parseFirst does not.
      if (open.empty()) return v;
      Frame& top = open.back();
      const bool isObject = top.container.isObject();
      if (isObject) {
        // Appends directly and not through Object::set, which would replace an earlier member with
        // the same key and search all members each time.
        top.container.asObject().members().emplace_back(std::move(top.key), std::move(v));
      } else {
        top.container.asArray().push_back(std::move(v));
      }
      skipWhiteSpace();
      if (!atEnd() && text_[pos_] == ',') {
        ++pos_;
        if (isObject) {
          auto k = memberKey();
          if (!k) return std::unexpected(std::move(k.error()));
          top.key = std::move(*k);
        }
        break;
      }
      if (!atEnd() && text_[pos_] == (isObject ? '}' : ']')) {
        ++pos_;
        // The container must be moved out before pop_back, which destroys the frame that top
        // refers to.
        v = std::move(top.container);
        open.pop_back();
        continue;
      }
      return unexpected(isObject ? "',' or '}' after an object member"
                                 : "',' or ']' after an array element");
    }
  }
}

const char* kindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "a boolean";
    case Value::Kind::kInt:
    case Value::Kind::kDouble: return "a number";
    case Value::Kind::kString: return "a string";
    case Value::Kind::kArray: return "an array";
    case Value::Kind::kObject: return "an object";
  }
  return "a value";
}

}  // namespace

Result<Value> parse(std::string_view text) {
  Parser p(text);
  auto v = p.value();
  if (!v) return v;
  // value() stops after the first value, so without this check "1 2" would be accepted as 1.
  if (auto s = p.end(); !s) return std::unexpected(std::move(s.error()));
  return v;
}

Result<Value> parseFirst(std::string_view text) { return Parser(text).value(); }

bool Reader::enter(char open) {
  Parser p(text_, pos_);
  // Nothing is recorded when another character is met, and the position stays, so the caller can
  // still read the same place with value().
  if (!p.consume(open)) return false;
  if (depth_ >= kMaxDepth) {
    if (!failed_) {
      // consume() has stepped over the bracket, hence the - 1: the offset matches the one that
      // Parser::value reports.
      failed_ = Error("nesting deeper than " + std::to_string(kMaxDepth) + " at offset " +
                      std::to_string(p.pos() - 1));
    }
    return false;
  }
  pos_ = p.pos();
  ++depth_;
  return true;
}

bool Reader::leave(char close) {
  Parser p(text_, pos_);
  // A false answer is no failure: it tells the caller that the container has content, and pos_ is
  // unchanged.
  if (!p.consume(close)) return false;
  pos_ = p.pos();
  --depth_;
  return true;
}

bool Reader::next(char close) {
  Parser p(text_, pos_);
  if (p.consume(',')) {
    pos_ = p.pos();
    return true;
  }
  // leave() starts again from pos_ and also lowers depth_, so the caller must not call leave() for
  // this container once more.
  if (leave(close)) return false;
  if (!failed_) {
    failed_ = p.unexpected(close == '}' ? "',' or '}' after an object member"
                                        : "',' or ']' after an array element")
                  .error();
  }
  return false;
}

Result<std::string> Reader::key() {
  Parser p(text_, pos_);
  auto k = p.memberKey();
  if (!k) {
    if (!failed_) failed_ = k.error();
    return k;
  }
  pos_ = p.pos();
  return k;
}

Result<Value> Reader::value() {
  // Passing depth_ makes the limit hold across pieces: with two containers entered, the value may
  // nest 9998 levels of its own.
  Parser p(text_, pos_, depth_);
  auto v = p.value();
  if (!v) {
    if (!failed_) failed_ = v.error();
    return v;
  }
  pos_ = p.pos();
  return v;
}

Status Reader::end() {
  Parser p(text_, pos_);
  if (auto s = p.end(); !s) {
    if (!failed_) failed_ = s.error();
    return s;
  }
  return {};
}

Value parseOrEmpty(std::string_view text) {
  auto v = parse(text);
  // Only a failed parse becomes an empty object. The text [1] still comes back as an array, which
  // Fields reports as a type error.
  return v ? std::move(*v) : Value(Object{});
}

Fields::Fields(const Value& value, std::string_view what) {
  if (value.isObject()) {
    object_ = &value.asObject();
  } else if (!value.isNull()) {
    // object_ stays null, so each later look-up finds nothing, and this error remains the one
    // reported.
    error_ = Error(std::string(what) + ": expected an object, found " + kindName(value));
  }
}

bool keyNamesField(std::string_view key, std::string_view name) {
  return key == name || equalFold(key, name);
}

const Value* Fields::find(std::string_view name) const {
  if (!object_) return nullptr;
  const auto& members = object_->members();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (keyNamesField(it->first, name)) {
      // A null member ends the search and hides earlier ones: {"port":1,"PORT":null} counts as
      // absent. An exact spelling has no priority either, so {"port":1,"Port":2} gives 2.
      return it->second.isNull() ? nullptr : &it->second;
    }
  }
  return nullptr;
}

void Fields::mismatch(std::string_view name, std::string_view expected, const Value& found) {
  if (error_) return;
  // Depends on the exact wording that integer() passes; if that text changes, this comparison has
  // to change with it.
  const bool fraction = expected == "an integer" && found.isDouble();
  error_ = Error("\"" + std::string(name) + "\": expected " + std::string(expected) + ", found " +
                 (fraction ? "a number that is not an int64 integer" : kindName(found)));
}

// An absent member, a null and a member of the wrong type all give the empty string; only error()
// tells the last from the others.
std::string Fields::string(std::string_view name) {
  const Value* v = find(name);
  if (!v) return {};
  if (v->isString()) return v->asString();
  mismatch(name, "a string", *v);
  return {};
}

bool Fields::boolean(std::string_view name) {
  const Value* v = find(name);
  if (!v) return false;
  if (v->isBool()) return v->asBool();
  mismatch(name, "a boolean", *v);
  return false;
}

std::int64_t Fields::integer(std::string_view name) {
  const Value* v = find(name);
  if (!v) return 0;
  // The kind decides and not the numeric value: 1e3 was parsed as a Double and is reported as a
  // mismatch.
  if (v->isInt()) return v->asInt();
  // The literal -0, read as negative zero to keep its sign.
  if (v->isDouble() && v->asDouble() == 0 && std::signbit(v->asDouble())) return 0;
  mismatch(name, "an integer", *v);
  return 0;
}

std::vector<std::string> Fields::strings(std::string_view name) {
  const Value* v = find(name);
  if (!v) return {};
  if (!v->isArray()) {
    mismatch(name, "an array of strings", *v);
    return {};
  }
  std::vector<std::string> out;
  out.reserve(v->asArray().size());
  for (std::size_t i = 0; i < v->asArray().size(); ++i) {
    const Value& e = v->asArray()[i];
    if (e.isString()) {
      out.push_back(e.asString());
      continue;
    }
    if (!e.isNull()) mismatch(std::string(name) + "[" + std::to_string(i) + "]", "a string", e);
    // Added even for a bad element, so that positions match the array: ["a",null,3] gives three
    // strings, and the error names index 2.
    out.emplace_back();
  }
  return out;
}

const Object* Fields::object(std::string_view name) {
  const Value* v = find(name);
  if (!v) return nullptr;
  if (v->isObject()) return &v->asObject();
  mismatch(name, "an object", *v);
  return nullptr;
}

}  // namespace ingress::json
