// Writing JSON exactly as the panel and the task file expect it.
//
// Strings: \" and \\; \n \r \t \b \f; other bytes below 0x20 as \u00xx (lower-case hex);
// <, > and & as \u003c, \u003e, \u0026; U+2028 and U+2029 as \u2028 and \u2029; each byte
// that is not part of valid UTF-8 as \ufffd; every other character as its UTF-8 bytes.
// Numbers: Int values as plain decimals; Double values in the shortest form that reads back
// to the same double, without exponent from 1e-6 up to below 1e21, otherwise as 1e-7, 1.5e+21.
// Objects given as Values (JSON object maps) are written with keys in ascending byte order
// (the last duplicate wins); records written member by member keep the caller's order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ingress::json {

enum class Layout {
  kCompact,   // no white space between tokens
  kIndented,  // one member or element per line, two spaces per level, "key": value
};

class Writer {
 public:
  explicit Writer(Layout layout = Layout::kCompact) : layout_(layout) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The key of the next member of the enclosing object.
  void key(std::string_view k);

  void string(std::string_view s);
  void integer(std::int64_t i);
  void number(double d);
  void boolean(bool b);
  void null();
  void value(const Value& v);
  // An object map, keys in ascending byte order (as value() writes an Object).
  void object(const Object& o);

  // Room for `bytes` of text before the text grows again.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void writeTree(const Value* root, const Object* rootObject);
  void beforeValue();
  void newline();

  struct Level {
    bool isObject;
    bool empty = true;
  };
  Layout layout_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Appends s as a quoted, escaped JSON string.
void appendQuoted(std::string& out, std::string_view s);

// The shortest text that reads back as d (see the file comment). Not finite: "null".
std::string formatNumber(double d);

// v written in `layout` (Writer::value).
std::string toText(const Value& v, Layout layout = Layout::kCompact);

}  // namespace ingress::json
