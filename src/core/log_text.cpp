#include "core/log_text.h"

#include <algorithm>

#include "core/unicode.h"

namespace ingress {

namespace {

void appendHexByte(std::string& out, std::string_view prefix, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(prefix);
  out.push_back(kHex[(value >> 4) & 0xf]);
  out.push_back(kHex[value & 0xf]);
}

}  // namespace

std::string escapeLogText(std::string_view text, std::size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes) + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const Rune r = decodeRune(text, i);
    if (i + r.size > maxBytes) break;
    const auto byte = static_cast<unsigned char>(text[i]);
    // Invalid bytes and control characters are both shown as \xHH.
    if (!r.valid) {  // NOLINT(bugprone-branch-clone)
      appendHexByte(out, "\\x", byte);
    } else if (r.value == '\n') {
      out.append("\\n");
    } else if (r.value == '\r') {
      out.append("\\r");
    } else if (r.value == '\t') {
      out.append("\\t");
    } else if (r.value < 0x20 || r.value == 0x7f) {
      appendHexByte(out, "\\x", byte);
    } else if (r.value >= 0x80 && r.value <= 0x9f) {
      appendHexByte(out, "\\u00", static_cast<unsigned>(r.value));
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  if (i < text.size()) {
    out.append("...[" + std::to_string(text.size() - i) + " more bytes]");
  }
  return out;
}

std::string escapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      appendHexByte(out, "\\x", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace ingress
