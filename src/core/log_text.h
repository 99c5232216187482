// Text from outside the daemon made safe to put in a log entry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ingress {

// `text` with every control character escaped, so that it stays on its entry's line and
// cannot drive a terminal: newline, carriage return and tab as \n, \r and \t, other bytes
// below 0x20 and DEL as \x followed by two lower-case hex digits (ESC: \x1b), the C1
// controls U+0080-U+009F as \u0080-\u009f, and bytes that are not valid UTF-8 as \xHH.
// Everything else, backslashes included, is kept. Of a text longer than `maxBytes`, the
// first `maxBytes` bytes at most (never half a character) are kept and the mark
// "...[N more bytes]" follows, N counting the bytes left out.
std::string escapeLogText(std::string_view text, std::size_t maxBytes);

// A host program's output made fit to be one log entry: control characters and bytes that
// are not valid UTF-8 escaped as escapeLogText escapes them, except newline and tab, which
// keep the output's layout; and each line after the first indented by
// kOutputContinuationIndent, so that no line of it can pass for an entry of its own (every
// entry starts with its time stamp). Nothing is cut.
inline constexpr std::string_view kOutputContinuationIndent = "  ";
std::string escapeChildOutput(std::string_view output);

// A host program's output without the lines made only of progress characters ('.', '+', '*',
// '-': openssl's key generation draws its progress so, one character per step); every other
// line, empty ones included, is kept as it is. Empty when nothing else is left.
std::string withoutProgressLines(std::string_view output);

// `text` with each byte below 0x20 and DEL as \x followed by two lower-case hex digits (a
// newline too); every other byte kept. For short values shown whole, such as a setting.
std::string escapeControlBytes(std::string_view text);

}  // namespace ingress
