/*
 * Hashes data with OpenSSL's one-shot SHA256 and spells the raw bytes out as hex digits.
 */
#include "core/digest.h"

#include <openssl/sha.h>

#include <array>

namespace ingress {

std::string lowerHex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high four bits go first, so 0xa0 becomes "a0" and not "0a".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return lowerHex(digest);
}

}  // namespace ingress
