// Reading JSON texts, and binding an object's members to a record's fields by the daemon's
// rules: keys match a field exactly or without regard to letter case, unknown keys are
// ignored, a member of the wrong JSON type leaves its field at the zero value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace ingress::json {

// Nesting deeper than this fails the parse.
inline constexpr std::size_t kMaxDepth = 10000;

// Parses `text` as exactly one JSON value (RFC 8259); white space may surround it, anything
// else after it fails the parse. Strings may hold bytes that are not valid UTF-8 (kept as
// they are); a \u escape naming a lone surrogate becomes U+FFFD. Numbers: an integer literal
// within int64 is an Int, every other number a Double (correctly rounded; a literal beyond
// the double range becomes an infinite Double, which the writer writes as null). Duplicate
// keys are kept in order (Object).
// Errors name the problem and the byte offset, e.g. "unexpected end of JSON input".
Result<Value> parse(std::string_view text);

// Parses the first JSON value of `text`; what follows that value is not looked at.
Result<Value> parseFirst(std::string_view text);

// One JSON text read a piece at a time, for a document too large to hold as one Value whose
// parts are taken one by one (the task file: its records). Together the pieces read exactly
// what parse() reads, with the same errors and offsets (counted from the start of the text)
// and the same depth limit: the objects and arrays a caller entered count toward kMaxDepth.
//
//   if (!r.enter('{')) ...;                      // or r.value() for the whole value
//   if (!r.leave('}')) do {
//     auto key = r.key(); ... auto v = r.value(); ...
//   } while (r.next('}'));                      // then check r.failed()
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // True when the next character after white space is `open` ('{' or '['), which is entered.
  bool enter(char open);
  // True when the next character after white space is `close` ('}' or ']'), which is left:
  // the container just entered is empty.
  bool leave(char close);
  // After a member or element: true on a ',' (another follows), false on `close` (the
  // container is left) and false with failed() set on anything else.
  bool next(char close);
  // An object member's key and the colon after it.
  Result<std::string> key();
  // One whole value.
  Result<Value> value();
  // Fails unless only white space is left.
  Status end();

  // The first failure of enter, leave, next, key, value or end.
  const std::optional<Error>& failed() const { return failed_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;  // containers entered and not left
  std::optional<Error> failed_;
};

// True when a member whose key is `key` stands for the field `name`: the key equals `name`
// exactly or without regard to letter case (Unicode simple case folding). Of several such
// members, the last in document order counts.
bool keyNamesField(std::string_view key, std::string_view name);

// The members of one JSON object, read as the fields of a record.
//
// A field named `name` takes the last member (in document order) whose key names it
// (keyNamesField). A member holding
// null leaves the field at its zero value. A member of another JSON type also leaves it at
// its zero value and records a type error; the other fields are still read. An integer field
// accepts only an Int (a literal without fraction or exponent within int64).
class Fields {
 public:
  // An object: its members. null: no members. Any other value: no members and a type error.
  // `value` must outlive the Fields (and the Object pointers it hands out).
  explicit Fields(const Value& value, std::string_view what = "JSON value");
  // A temporary would leave the Fields pointing at a destroyed value.
  explicit Fields(const Value&& value, std::string_view what = "JSON value") = delete;

  // The member for field `name`, or nullptr (absent or null).
  const Value* find(std::string_view name) const;

  std::string string(std::string_view name);
  bool boolean(std::string_view name);
  std::int64_t integer(std::string_view name);
  // An array of strings; an element of another type becomes "" (null included), and one that
  // is not null records a type error naming it, e.g. `"domains[2]"`.
  std::vector<std::string> strings(std::string_view name);
  // A nested object, or nullptr when absent or null (or of another type: a type error).
  const Object* object(std::string_view name);

  // The first type error met, e.g. `"api_port": expected an integer, found a string`.
  const std::optional<Error>& error() const { return error_; }

 private:
  void mismatch(std::string_view name, std::string_view expected, const Value& found);

  const Object* object_ = nullptr;
  std::optional<Error> error_;
};

// A text that does not parse (parse()) binds as an empty object: a convenience for the many
// callers whose parse failures are not reported.
Value parseOrEmpty(std::string_view text);

}  // namespace ingress::json
