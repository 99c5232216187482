// Serialises work per name (a site file, a certificate name) without one lock for all names.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/mutex.h"

namespace ingress {

class KeyedMutex {
 public:
  // Holds the lock for one key until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) {
      other.owner_ = nullptr;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->unlock(key_);
    }

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedMutex* owner_;
    std::string key_;
  };

  // Blocks until no other Guard for `key` exists. Entries live only while in use.
  Guard lock(std::string_view key) EXCLUDES(mu_);

 private:
  // An entry's own mutex is held by its Guard across calls, which the analysis cannot
  // follow, so it stays a plain std::mutex; `users` is counted under the table's mu_.
  struct Entry {
    std::mutex mu;
    std::size_t users = 0;
  };
  void unlock(const std::string& key) EXCLUDES(mu_);

  Mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mu_);
};

}  // namespace ingress
