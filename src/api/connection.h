// A connection of the node API server: the state the event loops share with their
// connections, and the coroutine that serves one connection from handshake to close.
// Internal to the server (api/server.cpp); nothing outside api/ includes it.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_set>

#include "api/blocking_pool.h"
#include "api/body_budget.h"
#include "api/guest_list.h"
#include "api/io.h"
#include "api/router.h"
#include "api/server.h"
#include "core/node_events.h"

namespace ingress {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

class ConnectionTrack;
struct LoopState;

// Which connection a guest is, and where it lives: a loop at the cap may name a guest of
// another loop, which that loop closes (closeGuest).
struct GuestID {
  ConnectionTrack* track = nullptr;
  LoopState* loop = nullptr;  // the event loop that owns the connection
  std::uint64_t serial = 0;   // tells the connection from a later one at the same address
};
using NodeGuests = GuestList<GuestID>;

// What every connection shares: read-only after start, apart from the pool, the guests and
// the room for bodies.
struct Shared {
  const Router& router;
  const ServerLimits& limits;
  ssl::context& tls;
  BlockingPool& pool;
  NodeGuests& guests;
  BodyBudget& bodies;
};

// What a stop, and the memory trim, need to know across the event loops.
struct StopState {
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> connections{0};   // accepted and not yet ended
  std::atomic<std::size_t> busy{0};          // with a request in flight
  std::atomic<std::uint64_t> ended{0};       // connections ended since the start: the memory
                                             // trim's cue
  std::function<void()> lastConnectionGone;  // during a stop: check whether it is complete
};

// One event loop's own state, touched only on that loop's thread.
struct LoopState {
  explicit LoopState(StopState& s) : stop(s) {}
  StopState& stop;
  asio::io_context* context = nullptr;  // the loop itself: where its connections are closed
  Acceptor* acceptor = nullptr;
  std::unordered_set<ConnectionTrack*> connections;
  std::uint64_t lastSerial = 0;  // the serial of the loop's newest connection (GuestID)
};

// A connection as a stop sees it: idle (handshake, waiting for a request) or busy (a request
// read, its answer not yet sent). A stop closes idle connections and waits for busy ones.
// And as the cap sees it: a guest until a request of it passes a route's gate (shows the
// token); a guest may be closed to make room for a new connection (api/guest_list).
class ConnectionTrack {
 public:
  ConnectionTrack(LoopState& loop, NodeGuests& guests)
      : loop_(loop), guests_(guests), entry_(GuestID{this, &loop, ++loop.lastSerial}) {
    loop_.connections.insert(this);
    nodeEvents().connectionOpened();
  }
  // The connection was counted when it was accepted.
  ~ConnectionTrack() {
    guests_.remove(entry_);
    nodeEvents().connectionClosed();
    if (busy_) --loop_.stop.busy;
    loop_.connections.erase(this);
    loop_.stop.ended.fetch_add(1, std::memory_order_relaxed);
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

  // Lists the connection as the newest guest, from `peer`; at the cap, names the guest that
  // makes room for it, or says that none may (GuestList::admit).
  NodeGuests::Admission enterAsGuest(const PeerAddress& peer, bool atCap) {
    return guests_.admit(entry_, peer, atCap);
  }
  // The client has sent its first bytes: it makes room after the silent guests.
  void sentFirstBytes() { guests_.sentFirstBytes(entry_); }
  bool guest() const { return guest_; }
  // A request showed the token: the connection is never closed to make room, and its
  // address is known from now on.
  void trusted() {
    if (!guest_) return;
    guest_ = false;
    guests_.trusted(entry_);
  }
  std::uint64_t serial() const { return entry_.id().serial; }
  // Closes a guest to make room for a new connection, whatever it is doing; the operation in
  // progress then fails and the connection ends.
  void evict() {
    beast::error_code ignored;
    if (guest_ && socket_ != nullptr) socket_->close(ignored);
  }

 private:
  LoopState& loop_;
  NodeGuests& guests_;
  GuestEntry<GuestID> entry_;
  Socket* socket_ = nullptr;
  bool busy_ = false;
  bool guest_ = true;
};

// Serves one accepted connection (already counted in loop.stop.connections) until it ends:
// the handshake, then requests read, answered and sent in turn, each under the server's
// limits; a stop closes it while idle. Beyond limits.maxConnections a guest, on whichever
// loop, is closed to make room (api/guest_list says which); when none may be, this one is
// closed at once instead.
Task<void> serveConnection(Socket socket, Shared& shared, LoopState& loop);

}  // namespace ingress
