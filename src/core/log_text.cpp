/*
 * Makes text fit for the log. Two functions decode UTF-8 one character at a time and share
 * appendEscaped: escapeLogText cuts long text and keeps it on one line, while escapeChildOutput
 * preserves the line layout. escapeControlBytes works on raw bytes instead, and
 * withoutProgressLines drops lines rather than escaping them.
 */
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

// Appends the character `r` found at `text`[`i`], escaped when it is a control character or
// not valid UTF-8; newline and tab are kept as they are when `keepLayout`.
void appendEscaped(std::string& out, std::string_view text, std::size_t i, const Rune& r,
                   bool keepLayout) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (keepLayout && r.valid && (r.value == '\n' || r.value == '\t')) {
    out.push_back(static_cast<char>(byte));
  } else if (!r.valid) {  // NOLINT(bugprone-branch-clone): invalid and control bytes read alike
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
}

}  // namespace

std::string escapeLogText(std::string_view text, std::size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes) + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const Rune r = decodeRune(text, i);
    // The limit counts input bytes and never splits a character: with a limit of 5, "abcdé" stops
    // before the é and ends in "...[2 more bytes]".
    if (i + r.size > maxBytes) break;
    appendEscaped(out, text, i, r, false);
    i += r.size;
  }
  if (i < text.size()) {
    out.append("...[" + std::to_string(text.size() - i) + " more bytes]");
  }
  return out;
}

std::string escapeChildOutput(std::string_view output) {
  std::string out;
  out.reserve(output.size() + output.size() / 16);
  std::size_t i = 0;
  while (i < output.size()) {
    const Rune r = decodeRune(output, i);
    appendEscaped(out, output, i, r, true);
    i += r.size;
    // No indent after the final newline, as no line follows it.
    if (r.valid && r.value == '\n' && i < output.size()) out.append(kOutputContinuationIndent);
  }
  return out;
}

std::string withoutProgressLines(std::string_view output) {
  std::string out;
  out.reserve(output.size());
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t end = output.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? output.size() : end + 1;
    const std::string_view line = output.substr(at, next - at);
    const std::string_view body = line.substr(0, line.find('\n'));
    // An empty line is kept explicitly, since the search finds nothing in it either and it would
    // pass for progress; "..+.." is dropped together with its newline.
    if (body.empty() || body.find_first_not_of(".+*-") != std::string_view::npos) out.append(line);
    at = next;
  }
  return out;
}

std::string escapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, whether or not they form valid UTF-8; a newline becomes
    // \x0a.
    if (byte < 0x20 || byte == 0x7f) {
      appendHexByte(out, "\\x", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace ingress
