#include "core/secret.h"

#include <openssl/crypto.h>

namespace ingress {

void wipe(std::string& s) {
  // Growing within the capacity never reallocates: every byte the buffer holds is reached.
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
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
