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

namespace {

// True when `v` holds a container that holds something: only then could destroying `v` by its
// own destructor recurse more than one level.
bool holdsFilledContainer(const Value& v) {
  auto filled = [](const Value& child) {
    return (child.isArray() && !child.asArray().empty()) ||
           (child.isObject() && !child.asObject().empty());
  };
  if (v.isArray()) return std::ranges::any_of(v.asArray(), filled);
  return std::ranges::any_of(v.asObject().members(),
                             [&](const Object::Member& m) { return filled(m.second); });
}

}  // namespace

void Value::destroyNested() {
  if (!holdsFilledContainer(*this)) return;
  // Every container is emptied after the ones inside it, so each destructor that runs finds
  // only scalars and empty containers below it and recurses one level at most.
  std::vector<Value*> containers;
  walk(*this, [&](Value& v) {
    if (v.isArray() || v.isObject()) containers.push_back(&v);
  });
  for (auto it = containers.rbegin(); it != containers.rend(); ++it) {
    if ((*it)->isArray()) {
      (*it)->asArray().clear();
    } else {
      (*it)->asObject().members().clear();
    }
  }
}

}  // namespace ingress::json
