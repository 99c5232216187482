// JSON values as the daemon holds them: request bodies, the bootstrap answer, the task file,
// and the "JSON object maps" of answers (result maps, task results and errors).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ingress::json {

class Value;
using Array = std::vector<Value>;

// An object's members in document (or insertion) order. Parsing keeps duplicate keys; every
// look-up and the writer take the last member with a key, so the last duplicate wins.
class Object {
 public:
  using Member = std::pair<std::string, Value>;

  Object() = default;
  Object(std::initializer_list<Member> members);

  // Replaces the value of the last member with exactly this key, or appends a member.
  void set(std::string key, Value value);
  // The value of the last member with exactly this key, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Removes every member with exactly this key; true when one was removed.
  bool erase(std::string_view key);

  bool empty() const;
  std::size_t size() const;
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // Defined below Value: comparing members needs the complete type.
  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i)
      : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Value(const Value&) = default;
  Value(Value&&) = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) = default;
  // Parsed values may nest thousands of levels deep; destroying them must not recurse as deep.
  ~Value() {
    if (isArray() || isObject()) destroyNested();
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::kNull; }
  bool isBool() const { return kind() == Kind::kBool; }
  // An integer literal (no fraction, no exponent) within the signed 64-bit range.
  bool isInt() const { return kind() == Kind::kInt; }
  // Any other number.
  bool isDouble() const { return kind() == Kind::kDouble; }
  bool isNumber() const { return isInt() || isDouble(); }
  bool isString() const { return kind() == Kind::kString; }
  bool isArray() const { return kind() == Kind::kArray; }
  bool isObject() const { return kind() == Kind::kObject; }

  // Accessors: the caller checks the kind first.
  bool asBool() const { return std::get<bool>(v_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(v_); }
  // The number as a double, for both number kinds.
  double asDouble() const { return isInt() ? static_cast<double>(asInt()) : std::get<double>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const Array& asArray() const { return std::get<Array>(v_); }
  Array& asArray() { return std::get<Array>(v_); }
  const Object& asObject() const { return std::get<Object>(v_); }
  Object& asObject() { return std::get<Object>(v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  // Destroys nested containers from a work list instead of by recursion.
  void destroyNested();

  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object> v_{nullptr};
};

// Object's members that need Value complete.
inline bool Object::empty() const { return members_.empty(); }
inline std::size_t Object::size() const { return members_.size(); }
inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// Calls `visit` on `root` and on every value nested in it, each container before the values
// it holds, from a work list instead of by recursion: values may nest thousands of levels
// deep. `visit` may change the value it is given (keys of an object included); the walk then
// goes on into the value as changed. It must not change values visited before.
template <std::invocable<Value&> Visit>
void walk(Value& root, Visit&& visit) {
  std::vector<Value*> work{&root};
  while (!work.empty()) {
    Value* v = work.back();
    work.pop_back();
    visit(*v);
    if (v->isArray()) {
      for (Value& e : v->asArray()) work.push_back(&e);
    } else if (v->isObject()) {
      for (auto& member : v->asObject().members()) work.push_back(&member.second);
    }
  }
}

// walk for each member value of `object`.
template <std::invocable<Value&> Visit>
void walk(Object& object, Visit&& visit) {
  for (auto& member : object.members()) walk(member.second, visit);
}

}  // namespace ingress::json
