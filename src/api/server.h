// The HTTPS server of the node API. The only part of the daemon that sees sockets.
#pragma once

#include <chrono>
#include <cstddef>

#include "api/listen_address.h"
#include "api/router.h"
#include "api/tls_context.h"
#include "core/error.h"

namespace ingress {

// Limits that keep slow or hostile clients from holding threads or memory. Handlers
// themselves have no time limit.
struct ServerLimits {
  std::size_t maxHeaderBytes = 1 << 20;              // beyond: 431 and close
  std::chrono::milliseconds headerTimeout{30'000};   // TLS handshake + request header
  std::chrono::milliseconds idleTimeout{120'000};    // keep-alive wait for the next request
  std::chrono::milliseconds bodyTimeout{120'000};    // reading a request body
  std::chrono::milliseconds writeTimeout{30'000};    // sending an answer
  std::chrono::milliseconds drainTime{1'000};        // reading what a closing client still sends
};

// Binds `address`, then serves HTTPS with `tls` (makeServerTlsContext) and `router` on every
// core until listening or accepting fails; returns that error ("listen tcp ...: ...").
// Requests on different connections run concurrently; Dispatch::Blocking handlers run off
// the I/O threads. Transient accept failures (descriptor or memory exhaustion) are retried.
Error serveHTTPS(const ListenAddress& address, TlsContext tls, const Router& router,
                 const ServerLimits& limits = {});

}  // namespace ingress
