/*
 * Turns values into JSON text, either call by call through Writer or as a whole tree. Each value
 * passes through beforeValue(), which uses the stack of open containers to place commas and line
 * breaks, unless key() has just done so for it. Strings are escaped by appendQuoted() and doubles
 * are laid out by formatNumber(). writeTree() drives the same begin, key, value and end calls from
 * its own stack, so trees and hand-written records share one layout. Calls must nest properly: the
 * end calls and key() use the innermost open level without checking that there is one.
 */
#include "core/json_write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/unicode.h"

namespace ingress::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes four hex digits, so cp must not exceed 0xFFFF. The callers pass ASCII bytes, U+2028 and
// U+2029; 0x2028 gives the digits 2, 0, 2, 8.
void appendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xF]);
  out.push_back(kHex[(cp >> 8) & 0xF]);
  out.push_back(kHex[(cp >> 4) & 0xF]);
  out.push_back(kHex[cp & 0xF]);
}

// The escape for an ASCII byte, or nullptr when it is written as itself.
const char* asciiEscape(unsigned char b) {
  switch (b) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return "\\b";
    case '\f': return "\\f";
    default: return nullptr;
  }
}

// An object's members in ascending byte order of their keys, each key once (its last member).
std::vector<const Object::Member*> sortedMembers(const Object& o) {
  // Pointers into o, not copies: they hold only while o exists and its member list is unchanged.
  std::vector<const Object::Member*> members;
  members.reserve(o.size());
  for (const auto& m : o.members()) members.push_back(&m);
  // std::string_view compares bytes as unsigned char.
  std::stable_sort(
      members.begin(), members.end(),
      [](const Object::Member* a, const Object::Member* b) { return a->first < b->first; });
  // Of each run of equal keys keep the last, which stable_sort left at the run's end.
  std::vector<const Object::Member*> unique;
  unique.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // With keys a, a, b the first a is skipped because its neighbour has the same key, and the
    // second is kept. The stable sort is what makes that the later one in the document.
    if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
    unique.push_back(members[i]);
  }
  return unique;
}

// True for an ASCII byte that is written as itself.
bool plain(unsigned char b) {
  // Must be false for each ASCII byte that appendQuoted() escapes, because a run is copied without
  // another look. 0x7F passes; bytes from 0x80 up do not, as they have to be decoded first.
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // A run of bytes written as themselves goes in at once.
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (const char* esc = asciiEscape(b)) {
        out += esc;
      } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        appendUnicodeEscape(out, b);
      } else {
        out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    // Bytes from 0x80 up are taken one decoded character at a time, and i moves on by the size the
    // decoder reports, for valid and invalid input alike.
    const Rune r = decodeRune(s, i);
    if (!r.valid) {
      // Written as an ASCII escape, whereas a genuine U+FFFD in the input is valid and keeps its
      // three bytes.
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      appendUnicodeEscape(out, r.value);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

std::string formatNumber(double d) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(d)) return "null";
  // Zero is settled here because it would otherwise meet the test for values below 1e-6 and get an
  // exponent. signbit() is needed since -0.0 == 0 is true.
  if (d == 0) return std::signbit(d) ? "-0" : "0";

  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+300", "1e-07".
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back exactly. The
  // longest results take 24 characters, so buf cannot run out.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr);
  const std::size_t e = sci.find('e');
  std::string digits;
  // Keeps the digits alone, dropping sign and point: "-1.2345e+300" leaves "12345". The sign is
  // put back later from d itself.
  for (char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  std::string_view expText = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign. Reading the exponent as a number also drops
  // its padding, so "-07" becomes -7.
  if (expText.front() == '+') expText.remove_prefix(1);
  int exp = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  std::string out;
  if (std::signbit(d)) out.push_back('-');
  const double abs = std::fabs(d);
  if (abs < 1e-6 || abs >= 1e21) {
    // 1.5e21 has digits "15" and exponent 21, giving "1", ".5" and "e+21". With a single digit
    // there is no point, as in "1e-7".
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.append(exp < 0 ? "e-" : "e+").append(std::to_string(std::abs(exp)));
  } else if (exp < 0) {
    // The exponent counts the first digit's place after the point: 0.00123 has digits "123" and
    // exponent -3, so two zeros go in between.
    out.append("0.").append(static_cast<std::size_t>(-exp - 1), '0').append(digits);
  } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
    // A whole number has exp + 1 digits before the point, and zeros fill what the shortest form
    // left off: 1500 is "15" with exponent 3, so two are added.
    out.append(digits).append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // 123.456 has exponent 2, so the first three digits go before the point and the rest after it.
    out.append(digits, 0, exp + 1).append(".").append(digits, exp + 1);
  }
  return out;
}

std::string toText(const Value& v, Layout layout) {
  Writer w(layout);
  w.value(v);
  return w.take();
}

void Writer::newline() {
  out_.push_back('\n');
  // The indent follows the number of open levels, so the end calls must pop theirs first to line
  // the bracket up with the line that opened it.
  out_.append(2 * stack_.size(), ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    // The key has already placed the comma and the line break for this member, so its value must
    // not add them again.
    afterKey_ = false;
    return;
  }
  // A value at the top level has nothing to be separated from.
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (layout_ == Layout::kIndented) newline();
}

void Writer::key(std::string_view k) {
  // An object must be open here, as back() on an empty stack is undefined.
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (layout_ == Layout::kIndented) newline();
  appendQuoted(out_, k);
  out_ += layout_ == Layout::kIndented ? ": " : ":";
  afterKey_ = true;
}

void Writer::beginObject() {
  // Comes before the push, so that the comma and the first-element mark apply to the enclosing
  // container and not to the new one.
  beforeValue();
  out_.push_back('{');
  stack_.push_back({.isObject = true});
}

void Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({.isObject = false});
}

void Writer::endObject() {
  // Read before the pop, which discards the level. An empty container gets no line break and stays
  // "{}" even when indented.
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && layout_ == Layout::kIndented) newline();
  out_.push_back('}');
}

void Writer::endArray() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && layout_ == Layout::kIndented) newline();
  out_.push_back(']');
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::integer(std::int64_t i) {
  beforeValue();
  // The longest int64, the minimum, takes 20 characters with its sign.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, res.ptr);
}

void Writer::number(double d) {
  beforeValue();
  out_ += formatNumber(d);
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::value(const Value& root) { writeTree(&root, nullptr); }

void Writer::object(const Object& root) { writeTree(nullptr, &root); }

// Exactly one of the two arguments is set: value() passes a Value and object() a bare Object.
void Writer::writeTree(const Value* root, const Object* rootObject) {
  // An explicit stack instead of recursion: parsed values may nest kMaxDepth deep.
  struct Open {
    const Array* array = nullptr;                // set for an array
    std::vector<const Object::Member*> members;  // an object's members, sorted
    // Index of the next element or member to write, so that a container can be resumed once its
    // child is finished.
    std::size_t next = 0;
  };
  std::vector<Open> open;

  // Writes a scalar, or opens a container and returns true.
  auto start = [&](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull: null(); return false;
      case Value::Kind::kBool: boolean(v.asBool()); return false;
      case Value::Kind::kInt: integer(v.asInt()); return false;
      case Value::Kind::kDouble: number(v.asDouble()); return false;
      case Value::Kind::kString: string(v.asString()); return false;
      case Value::Kind::kArray:
        beginArray();
        open.push_back({.array = &v.asArray(), .members = {}, .next = 0});
        return true;
      case Value::Kind::kObject:
        beginObject();
        open.push_back({.array = nullptr, .members = sortedMembers(v.asObject()), .next = 0});
        return true;
    }
    return false;
  };

  if (rootObject != nullptr) {
    beginObject();
    open.push_back({.array = nullptr, .members = sortedMembers(*rootObject), .next = 0});
  } else {
    // A scalar root is complete after this call and leaves the stack empty, so the loop does not
    // run.
    start(*root);
  }
  while (!open.empty()) {
    Open& top = open.back();
    const Value* next = nullptr;
    if (top.array) {
      // The index moves on before start() is called, since opening a child can reallocate the
      // stack and leave top dangling.
      if (top.next < top.array->size()) next = &(*top.array)[top.next++];
    } else if (top.next < top.members.size()) {
      const Object::Member* m = top.members[top.next++];
      key(m->first);
      next = &m->second;
    }
    if (next) {
      start(*next);  // may invalidate `top`
      continue;
    }
    // Nothing is left in this container. Its closing call pops the writer's own level, and the pop
    // below keeps this stack in step with it.
    if (top.array) {
      endArray();
    } else {
      endObject();
    }
    open.pop_back();
  }
}

}  // namespace ingress::json
