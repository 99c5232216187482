// The HTTPS server of the node API. The only part of the daemon that sees sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "api/listen_address.h"
#include "api/metrics_listener.h"
#include "api/router.h"
#include "api/tls_context.h"
#include "core/config.h"
#include "core/error.h"

namespace ingress {

// Limits that keep slow or hostile clients from holding threads or memory. Handlers
// themselves have no time limit. A connection's read buffer holds at most maxHeaderBytes
// plus one read (16 KiB); a body is kept only for a route's handler, up to kMaxBodyBytes,
// within the room all bodies share. A connection is a guest until one of its requests passes
// a route's gate (shows the token).
struct ServerLimits {
  std::size_t maxHeaderBytes = 32 * 1024;   // request line and fields: beyond, 431 and close
  std::size_t maxTargetBytes = 8 * 1024;    // request target: beyond, 414 and close
  std::size_t maxHeaderFields = 100;        // beyond: 431 and close
  std::size_t maxFramingBytes = 16 * 1024;  // chunk-size line, trailer block: beyond,
                                            // the body read fails (closed after)
  std::size_t maxConnections = 1024;        // beyond: a guest is closed (api/guest_list), or
                                            // the new one when none may be
  std::size_t sharedBodyBytes = 64 << 20;   // bodies kept for handlers, all together: a body
                                            // that finds no room gets 503 and closes
  std::size_t ownBodyBytes = 16 * 1024;     // of each body, kept without taking from the
                                            // shared room (a small body is never refused)
  std::chrono::milliseconds guestHeaderTimeout{10'000};  // a guest's TLS handshake + first
                                                         // request header, and later headers
  std::chrono::milliseconds headerTimeout{30'000};       // request header of a trusted one
  std::chrono::milliseconds idleTimeout{120'000};        // keep-alive wait for the next request
  std::chrono::milliseconds bodyTimeout{120'000};        // reading a request body
  std::chrono::milliseconds writeTimeout{30'000};        // sending an answer
  std::chrono::milliseconds drainTime{1'000};  // reading what a closing client still sends
};

// The orderly stop on SIGTERM or SIGINT.
struct StopSettings {
  std::chrono::seconds grace = kDefaultShutdownGrace;  // for in-flight requests to finish
  std::chrono::milliseconds childTermWait{3'000};      // children: SIGTERM, then SIGKILL after
  std::chrono::milliseconds finishWait{2'000};         // then for handlers to answer
};

// Told to the caller, on the first I/O thread.
struct ServeHooks {
  std::function<void()> listening;  // once: the listener is bound and accepting
  std::function<void()> stopping;   // once: a stop has begun
};

enum class StopOutcome {
  kClean,      // every request in flight finished within the grace period
  kAbandoned,  // the grace period ended with work running; children were ended
};

// Binds `address`, then serves HTTPS with `tls` (makeServerTLSContext) and `router` on
// every core. Requests on different connections run concurrently; Dispatch::kBlocking
// handlers run off the I/O threads. Transient accept failures (descriptor or memory
// exhaustion) are retried.
//
// A first SIGTERM or SIGINT stops: the listener closes at once (new connections are
// refused), idle connections close, and requests in flight finish and deliver their answers
// (with "Connection: close") within `stop.grace`. When the grace period ends with requests
// in flight, running children get SIGTERM, then SIGKILL, and no new child starts. The stop
// logs one entry when it begins and one when it ends, then returns its outcome; if
// handlers still run after the children are gone, it ends the process itself (exit 1). A
// second signal ends the process at once (exit 1).
//
// With `metrics`, its plain-HTTP listener is served too, on the first event loop, until the
// loops end (a stop does not wait for it).
//
// Fails when the listener (or the metrics listener) cannot open ("listen tcp ...: ..."). A
// later accept failure on either listener that is not transient is logged as a fatal entry
// and ends the process at once, while handlers may still run (api/accept_loop).
Result<StopOutcome> serveHTTPS(const ListenAddress& address, TLSContext tls, const Router& router,
                               const ServeHooks& hooks = {}, const StopSettings& stop = {},
                               const ServerLimits& limits = {},
                               const MetricsEndpoint* metrics = nullptr);

}  // namespace ingress
