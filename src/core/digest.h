// SHA-256 digests as the daemon writes them: lower-case hex.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ingress {

// `bytes` as lower-case hex, two digits a byte.
std::string lowerHex(std::span<const unsigned char> bytes);

// The SHA-256 digest of `data` in lower-case hex (64 digits).
std::string sha256Hex(std::string_view data);

}  // namespace ingress
