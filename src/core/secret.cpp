#include "core/secret.h"

#include <string.h>

namespace ingress {

void wipeBytes(void* data, std::size_t size) {
  if (size != 0) ::explicit_bzero(data, size);
}

void wipe(std::string& s) {
  // Growing within the capacity never reallocates: every byte the buffer holds is reached.
  s.resize(s.capacity());
  wipeBytes(s.data(), s.size());
  s.clear();
}

SecretString::SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) {
  // A short string is copied, not moved: its bytes stay in the source's inline buffer.
  ingress::wipe(other.value_);
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    ingress::wipe(value_);
    value_ = std::move(other.value_);
    ingress::wipe(other.value_);
  }
  return *this;
}

}  // namespace ingress
