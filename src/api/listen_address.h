// The node API's listen address: "host:port", "[v6]:port", or ":port" for every interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ingress {

struct ListenAddress {
  std::string host;  // empty: every interface (IPv4 and IPv6)
  std::uint16_t port = 0;
};

// Parses `text`. The port is a decimal number from 0 to 65535. Errors read
// "listen tcp <text>: <problem>", e.g. `listen tcp :70000: invalid port "70000"`.
Result<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace ingress
