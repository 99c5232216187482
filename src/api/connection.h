// A connection of the node API server: the state the event loops share with their
// connections, and the coroutine that serves one connection from handshake to close.
// Internal to the server (api/server.cpp); nothing outside api/ includes it.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <cstddef>
#include <functional>
#include <unordered_set>

#include "api/blocking_pool.h"
#include "api/io.h"
#include "api/router.h"
#include "api/server.h"
#include "core/node_events.h"

namespace ingress {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// What every connection shares: read-only after start, apart from the pool.
struct Shared {
  const Router& router;
  const ServerLimits& limits;
  ssl::context& tls;
  BlockingPool& pool;
};

// What a stop needs to know across the event loops.
struct StopState {
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> connections{0};   // accepted and not yet ended
  std::atomic<std::size_t> busy{0};          // with a request in flight
  std::function<void()> lastConnectionGone;  // during a stop: check whether it is complete
};

class ConnectionTrack;

// One event loop's own state, touched only on that loop's thread.
struct LoopState {
  explicit LoopState(StopState& s) : stop(s) {}
  StopState& stop;
  Acceptor* acceptor = nullptr;
  std::unordered_set<ConnectionTrack*> connections;
};

// A connection as a stop sees it: idle (handshake, waiting for a request) or busy (a request
// read, its answer not yet sent). A stop closes idle connections and waits for busy ones.
class ConnectionTrack {
 public:
  explicit ConnectionTrack(LoopState& loop) : loop_(loop) {
    loop_.connections.insert(this);
    nodeEvents().connectionOpened();
  }
  // The connection was counted when it was accepted.
  ~ConnectionTrack() {
    nodeEvents().connectionClosed();
    if (busy_) --loop_.stop.busy;
    loop_.connections.erase(this);
    if (--loop_.stop.connections == 0 && loop_.stop.stopping) loop_.stop.lastConnectionGone();
  }
  ConnectionTrack(const ConnectionTrack&) = delete;
  ConnectionTrack& operator=(const ConnectionTrack&) = delete;

  // The socket a stop closes while the connection is idle.
  void watch(Socket& socket) { socket_ = &socket; }
  void busy() {
    if (!busy_) ++loop_.stop.busy;
    busy_ = true;
  }
  // The answer is out. False when the connection should close instead of waiting for another
  // request (a stop has begun).
  bool idle() {
    if (busy_) --loop_.stop.busy;
    busy_ = false;
    return !stopping();
  }
  bool stopping() const { return loop_.stop.stopping; }
  // At a stop: an idle connection's pending read or handshake then fails and it ends.
  void closeIfIdle() {
    beast::error_code ignored;
    if (!busy_ && socket_ != nullptr) socket_->close(ignored);
  }

 private:
  LoopState& loop_;
  Socket* socket_ = nullptr;
  bool busy_ = false;
};

// Serves one accepted connection (already counted in loop.stop.connections) until it ends:
// the handshake, then requests read, answered and sent in turn, each under the server's
// limits; a stop closes it while idle. Beyond limits.maxConnections it is closed at once.
Task<void> serveConnection(Socket socket, Shared& shared, LoopState& loop);

}  // namespace ingress
