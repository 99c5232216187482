/*
 * Splits "host:port" text into its parts, or fails with a message that quotes the text. The host
 * is checked only for brackets and colons and may be empty: ":8080" gives an empty host and port
 * 8080.
 */
#include "api/listen_address.h"

#include <charconv>

namespace ingress {

Result<ListenAddress> parseListenAddress(std::string_view text) {
  auto problem = [&](std::string_view what) {
    return fail("listen tcp " + std::string(text) + ": " + std::string(what));
  };
  // The last colon, since an IPv6 host has its own: "[::1]:80" splits into "[::1]" and "80".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return problem("missing port in address");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return problem("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return problem("too many colons in address");
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return problem("unexpected bracket in address");
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing stops at the first non-digit, so the end check refuses "80x"; 65536 parses and fails
  // the range check.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return problem("invalid port \"" + std::string(port) + "\"");
  }
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace ingress
