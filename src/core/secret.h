// Credentials in memory: overwritten before their memory is released, so that freed heap
// blocks do not keep them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ingress {

// Overwrites `size` bytes at `data` with zeros, in a way the compiler cannot drop as a dead
// store.
void wipeBytes(void* data, std::size_t size);

// Overwrites every byte of `s`'s buffer, its whole capacity, and leaves `s` empty.
void wipe(std::string& s);

// A secret string: not copyable; its bytes are wiped when it is destroyed, moved from or
// wiped early.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { ingress::wipe(value_); }

  std::string_view view() const { return value_; }
  bool empty() const { return value_.empty(); }
  void wipe() { ingress::wipe(value_); }

 private:
  std::string value_;
};

}  // namespace ingress
