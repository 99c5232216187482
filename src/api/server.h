// The HTTPS server of the node API. The only part of the daemon that sees sockets.
#pragma once

#include <chrono>
#include <cstddef>

#include "api/listen_address.h"
#include "api/router.h"
#include "api/tls_identity.h"
#include "core/error.h"

namespace ingress {

// Limits that keep slow or hostile clients from holding threads or memory. Handlers
// themselves have no time limit. A connection's read buffer holds at most maxHeaderBytes
// plus one read (64 KiB); bodies are kept up to kMaxBodyBytes.
struct ServerLimits {
  std::size_t maxHeaderBytes = 1 << 20;              // beyond: 431 and close
  std::size_t maxHeaderFields = 100;                 // beyond: 431 and close
  std::size_t maxFramingBytes = 16 * 1024;           // chunk-size line, trailer block: beyond,
                                                     // the body read fails (closed after)
  std::size_t maxConnections = 1024;                 // beyond: closed before the handshake
  std::chrono::milliseconds headerTimeout{30'000};   // TLS handshake + request header
  std::chrono::milliseconds idleTimeout{120'000};    // keep-alive wait for the next request
  std::chrono::milliseconds bodyTimeout{120'000};    // reading a request body
  std::chrono::milliseconds writeTimeout{30'000};    // sending an answer
  std::chrono::milliseconds drainTime{1'000};        // reading what a closing client still sends
};

// Binds `address`, then serves HTTPS with `identity` (TLS 1.2 at least) and `router` on
// every core until listening or accepting fails; returns that error ("listen tcp ...: ...").
// Requests on different connections run concurrently; Dispatch::Blocking handlers run off
// the I/O threads. Transient accept failures (descriptor or memory exhaustion) are retried.
Error serveHTTPS(const ListenAddress& address, const TlsIdentity& identity,
                 const Router& router, const ServerLimits& limits = {});

}  // namespace ingress
