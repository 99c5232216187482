#include "core/json.h"

#include <algorithm>

namespace ingress::json {

Object::Object(std::initializer_list<Member> members) : members_(members) {}

void Object::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  members_.emplace_back(std::move(key), std::move(value));
}

const Value* Object::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).find(key));
}

bool Object::erase(std::string_view key) {
  return std::erase_if(members_, [&](const Member& m) { return m.first == key; }) > 0;
}

void Value::destroyNested() {
  // Moves every non-empty nested container into `pending`; what is left behind is scalars and
  // empty containers, so each destructor run below recurses one level at most.
  std::vector<Value> pending;
  auto collect = [&](Value& v) {
    auto take = [&](Value& child) {
      if ((child.isArray() && !child.asArray().empty()) ||
          (child.isObject() && !child.asObject().empty())) {
        pending.push_back(std::move(child));
      }
    };
    if (v.isArray()) {
      for (Value& child : v.asArray()) take(child);
    } else if (v.isObject()) {
      for (auto& member : v.asObject().members()) take(member.second);
    }
  };
  collect(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    collect(v);
  }
}

}  // namespace ingress::json
