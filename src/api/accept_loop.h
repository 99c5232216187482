// The accept loop every listener of the daemon runs (the node API on each event loop, the
// metrics listener on the first), with one policy for accept failures. Internal to the server.
#pragma once

#include <chrono>
#include <functional>

#include "api/io.h"
#include "core/error.h"

namespace ingress {

// How long a listener waits before accepting again after a failure the system recovers from.
inline constexpr std::chrono::milliseconds kAcceptRetry{50};

// What the loop does with what it accepts.
struct AcceptHandlers {
  // Takes a new connection; false ends the loop (the connection has been dealt with).
  std::function<bool(Socket&&)> take;
  // Accepting failed for good; the loop has ended.
  std::function<void(const Error&)> fatal;
};

// Accepts on `acceptor` until it closes (a stop) or `take` says to end. A failure the system
// recovers from by itself (out of descriptors, buffers or memory; a connection aborted before
// it was accepted; an interrupted call) is retried after kAcceptRetry; any other failure means
// nothing more can be accepted and goes to `fatal` ("accept: <reason>"). Each connection gets
// TCP_NODELAY before `take`.
Task<void> acceptConnections(Acceptor& acceptor, AcceptHandlers handlers);

}  // namespace ingress
