// The metrics listener as a scraper meets it: plain HTTP requests, the text read by a real
// parser, and the daemon's listening sockets.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "support/e2e.h"

namespace ingress::test {

// Sends `requestText` over a new plain TCP connection to 127.0.0.1:port and returns what it
// received until the server closed.
std::string plainExchange(unsigned short port, std::string_view requestText);
// plainExchange's answer; nullopt when no whole answer came.
std::optional<HTTPResult> plainHTTP(unsigned short port, std::string_view requestText);

// GET /metrics; the body of a 200 answer, else "".
std::string scrapeMetrics(unsigned short port);

// The samples of an exposition text as Python's prometheus_client parses it, keyed
// `name{label="value",...}` with labels sorted by name; nullopt when it does not parse.
std::optional<std::map<std::string, double>> parseMetrics(const std::string& text);

// The listening TCP sockets process `pid` holds (IPv4 and IPv6); -1 when unreadable.
int listeningSockets(pid_t pid);

}  // namespace ingress::test
