// The metrics endpoint: a plain-HTTP listener, separate from the node API, that answers
// GET /metrics with the text a scrape renders. It carries no secret, so it has no token.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "api/listen_address.h"

namespace ingress {

// A scrape is one small request: every connection is short and holds little.
struct MetricsLimits {
  std::size_t maxConnections = 32;        // beyond: the oldest one still waiting for its request
                                          // is closed to admit the new one
  std::size_t maxHeaderBytes = 8 * 1024;  // beyond: 431 and close
  std::size_t maxHeaderFields = 32;       // beyond: 431 and close
  std::chrono::milliseconds headerTimeout{5'000};  // connection to complete request header
  std::chrono::milliseconds writeTimeout{10'000};  // sending the answer
  std::chrono::milliseconds drainTime{500};        // reading what a closing client still sends
  // Scrapes within this time of a rendering get the same text, so no client can make the
  // event loop render more often than this.
  std::chrono::milliseconds reuseRendering{1'000};
};

struct MetricsEndpoint {
  ListenAddress address;
  // The exposition text (Prometheus text format 0.0.4). Runs on an I/O thread: it must not
  // wait on locks held across disk syncs or host programs.
  std::function<std::string()> render;
  MetricsLimits limits;
};

// The content type of the exposition text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace ingress
