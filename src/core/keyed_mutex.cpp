#include "core/keyed_mutex.h"

namespace ingress {

KeyedMutex::Guard KeyedMutex::lock(std::string_view key) {
  Entry* entry;
  {
    MutexLock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.try_emplace(std::string(key)).first;
    entry = &it->second;
    ++entry->users;
  }
  // std::map never moves its nodes, so the entry stays put while it has users.
  entry->mu.lock();
  return Guard(this, std::string(key));
}

void KeyedMutex::unlock(const std::string& key) {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  it->second.mu.unlock();
  if (--it->second.users == 0) entries_.erase(it);
}

}  // namespace ingress
