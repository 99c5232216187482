#include "api/server.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "api/blocking_pool.h"
#include "api/request_parser.h"
#include "api/response_text.h"
#include "api/tls_stream.h"
#include "core/log.h"
#include "core/process.h"

namespace ingress {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Stream = TLSStream;

namespace {

constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);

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
  tcp::acceptor* acceptor = nullptr;
  std::unordered_set<ConnectionTrack*> connections;
};

// A connection as a stop sees it: idle (handshake, waiting for a request) or busy (a request
// read, its answer not yet sent). A stop closes idle connections and waits for busy ones.
class ConnectionTrack {
 public:
  explicit ConnectionTrack(LoopState& loop) : loop_(loop) { loop_.connections.insert(this); }
  // The connection was counted when it was accepted.
  ~ConnectionTrack() {
    if (busy_) --loop_.stop.busy;
    loop_.connections.erase(this);
    if (--loop_.stop.connections == 0 && loop_.stop.stopping) loop_.stop.lastConnectionGone();
  }
  ConnectionTrack(const ConnectionTrack&) = delete;
  ConnectionTrack& operator=(const ConnectionTrack&) = delete;

  // The socket a stop closes while the connection is idle.
  void watch(tcp::socket& socket) { socket_ = &socket; }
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
  tcp::socket* socket_ = nullptr;
  bool busy_ = false;
};

// The most a read may add to a connection's buffer, beyond the header limit.
constexpr std::size_t kReadSlack = 64 * 1024;
// A buffer that grew beyond this for one request is given back before the keep-alive wait.
constexpr std::size_t kIdleBufferBytes = 16 * 1024;

// Splits a request target into path and query. An absolute-form target loses its scheme and
// authority. Fails for a target that names no path ("*", or no leading "/").
std::optional<std::pair<std::string_view, std::string_view>> splitTarget(std::string_view t) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && beast::iequals(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      const std::size_t slash = t.find_first_of("/?");
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      if (t.starts_with('?')) return std::pair(std::string_view("/"), t.substr(1));
      break;
    }
  }
  if (!t.starts_with('/')) return std::nullopt;
  const std::size_t q = t.find('?');
  if (q == std::string_view::npos) return std::pair(t, std::string_view());
  return std::pair(t.substr(0, q), t.substr(q + 1));
}

// A plain-text answer that the server gives on its own (no handler involved).
Response plainAnswer(int status, std::string_view text) {
  Response w;
  w.status = status;
  w.contentType = "text/plain; charset=utf-8";
  w.body = std::string(text) + "\n";
  return w;
}

// Runs a handler, turning the unexpected (an exception) into a 500 so the client still gets
// an answer and the daemon keeps serving.
Response runHandler(const Route& route, const Request& req) {
  Response w;
  try {
    route.handler(req, w);
  } catch (...) {
    w = plainAnswer(500, "internal server error");
  }
  return w;
}

// Runs a Dispatch::kBlocking handler on the pool and resumes the connection when it is done.
asio::awaitable<Response> runOffIOThread(BlockingPool& pool, const Route& route,
                                         const Request& req) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
      [&pool, &route, &req](auto handler) {
        pool.submit([handler = std::move(handler), &route, &req]() mutable {
          Response w = runHandler(route, req);
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), w = std::move(w)]() mutable {
            std::move(handler)(std::move(w));
          });
        });
      },
      asio::use_awaitable);
}

// How a request whose header is complete is answered: with an answer fixed before its body
// is read (a bad target, a redirect, no route, a gate's refusal), or by its route's handler.
struct Plan {
  std::optional<Response> fixed;
  const Route* route = nullptr;
  bool refused = false;  // the gate said no: the body is not waited for
};

// Fills `req`'s path and query from `target` and decides. The router's redirects come before
// any gate, so they need no token.
Plan plan(const Router& router, std::string_view target, Request& req) {
  const auto split = splitTarget(target);
  std::optional<std::string> path;
  if (split) path = decodeRequestPath(split->first);
  if (!path) return Plan{plainAnswer(400, "400 Bad Request")};
  req.path = std::move(*path);
  req.rawQuery = std::string(split->second);
  const Router::Decision d = router.resolve(req.path, req.rawQuery);
  if (d.redirect) {
    Response w;
    w.status = 301;
    w.headers.emplace_back("Location", *d.redirect);
    return Plan{std::move(w)};
  }
  if (d.route == nullptr) return Plan{plainAnswer(404, "404 page not found")};
  if (d.route->gate) {
    Response w;
    bool pass = false;
    try {
      pass = d.route->gate(req, w);
    } catch (...) {
      w = plainAnswer(500, "internal server error");
    }
    if (!pass) return Plan{std::move(w), nullptr, true};
  }
  return Plan{std::nullopt, d.route};
}

RequestLimits requestLimits(const ServerLimits& limits) {
  return RequestLimits{.maxHeaderBytes = limits.maxHeaderBytes,
                       .maxHeaderFields = limits.maxHeaderFields,
                       .maxBodyBytes = kMaxBodyBytes,
                       .maxFramingBytes = limits.maxFramingBytes};
}

using Outcome = RequestParser::Outcome;

// Gives `parser` what `buffer` holds, dropping what it takes.
Outcome parseBuffered(RequestParser& parser, beast::flat_buffer& buffer) {
  std::size_t used = 0;
  const auto data = buffer.data();
  const Outcome o =
      parser.put(std::string_view(static_cast<const char*>(data.data()), data.size()), used);
  buffer.consume(used);
  return o;
}

// Reads into `buffer` until `parser` has more to say than NeedMore, within the time limit the
// caller set; nullopt when the stream fails (closed, reset, timed out). The parser bounds
// what it leaves in the buffer, so the buffer's own cap is never reached.
asio::awaitable<std::optional<Outcome>> readParsed(Stream& stream, beast::flat_buffer& buffer,
                                                   RequestParser& parser) {
  for (;;) {
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) co_return std::nullopt;
    // As much as the buffer already has room for, at least 512 bytes: it grows by doubling.
    const std::size_t want =
        std::min(room, std::max<std::size_t>(512, buffer.capacity() - buffer.size()));
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(want), kNothrow);
    if (ec) co_return std::nullopt;
    buffer.commit(n);
    const Outcome o = parseBuffered(parser, buffer);
    if (o != Outcome::kNeedMore) co_return o;
  }
}

// A connection's time limit: one deadline at a time, kept by one timer that is re-armed only
// when a deadline comes earlier than the one it waits for. A later deadline is picked up when
// the timer fires, so moving the limit from request to request costs no timer operation. When
// the deadline passes, the socket closes: the operation waiting on it fails and the connection
// ends.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(const tcp::socket::executor_type& executor, tcp::socket& socket)
      : state_(std::make_shared<State>(executor, socket)) {}
  // The timer's last wait may still be queued: it then finds no socket.
  ~Deadline() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void after(Clock::duration limit) {
    state_->deadline = Clock::now() + limit;
    if (state_->deadline < state_->armed) arm(state_);
  }
  void never() { state_->deadline = Clock::time_point::max(); }

 private:
  struct State {
    State(const tcp::socket::executor_type& executor, tcp::socket& s)
        : timer(executor), socket(&s) {}
    asio::steady_timer timer;
    tcp::socket* socket;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armed = Clock::time_point::max();  // when the timer fires
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->armed = state->deadline;
    // A wait this replaces completes as cancelled and does nothing.
    state->timer.expires_at(state->armed);
    state->timer.async_wait([state](const beast::error_code& ec) {
      if (ec || state->socket == nullptr) return;
      state->armed = Clock::time_point::max();
      if (state->deadline <= Clock::now()) {
        beast::error_code ignored;
        state->socket->close(ignored);
      } else if (state->deadline != Clock::time_point::max()) {
        arm(state);
      }
    });
  }

  std::shared_ptr<State> state_;
};

// One accepted connection while its coroutine runs: the TLS stream, the bytes read ahead of
// the parser (at most a header's worth plus one read), and what a stop sees of it.
struct Connection {
  // The track comes first: a connection that fails to start (no memory for the TLS state)
  // still ends its count.
  Connection(tcp::socket socket, Shared& s, LoopState& loop)
      : track(loop),
        stream(std::move(socket), s.tls),
        deadline(transport().get_executor(), transport()),
        buffer(s.limits.maxHeaderBytes + kReadSlack),
        shared(s),
        limits(s.limits) {
    track.watch(transport());
  }

  tcp::socket& transport() { return stream.next_layer(); }
  // A buffer that grew for one request is given back.
  void giveBackBuffer() {
    if (buffer.capacity() > kIdleBufferBytes) buffer.shrink_to_fit();
  }

  ConnectionTrack track;
  Stream stream;
  Deadline deadline;  // every time limit of the connection
  beast::flat_buffer buffer;
  Shared& shared;
  const ServerLimits& limits;
};

// A request read as far as its answer needs: the request, how it is answered, and what the
// answer and the connection then depend on.
struct Exchange {
  Request req;
  Plan plan;
  unsigned version = 11;
  bool headOnly = false;
  bool whole = false;      // read to its end: nothing of it is left unread
  bool keepAlive = false;  // the client asks to keep the connection, and it was read whole
};

// Writes an answer within the write time limit, as the request's `version`; false when the
// stream fails.
asio::awaitable<bool> send(Connection& c, const Response& w, unsigned version, bool keepAlive,
                           bool headOnly) {
  const std::string text = responseText(w, version, keepAlive, headOnly);
  c.deadline.after(c.limits.writeTimeout);
  auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(text), kNothrow);
  co_return !ec;
}

// Waits, within the keep-alive limit, for the first bytes of the next request unless they
// are already buffered; false when the connection ends instead (closed, reset, timed out).
asio::awaitable<bool> awaitNextRequest(Connection& c) {
  c.giveBackBuffer();
  if (c.buffer.size() != 0) co_return true;
  c.deadline.after(c.limits.idleTimeout);
  auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(4096), kNothrow);
  if (ec) co_return false;
  c.buffer.commit(n);
  co_return true;
}

// Closes without resetting: stop sending, then read and drop what the client still sends
// for a moment, so unread request bytes cannot make the kernel reset the connection before
// the client has read the answer. The connection's read buffer, no longer needed, takes the
// dropped bytes: a closing connection allocates and clears nothing.
asio::awaitable<void> closeGracefully(Connection& c) {
  beast::error_code ignored;
  c.transport().shutdown(tcp::socket::shutdown_send, ignored);
  c.deadline.after(c.limits.drainTime);
  c.buffer.clear();
  for (;;) {
    auto [ec, n] = co_await c.transport().async_read_some(c.buffer.prepare(16384), kNothrow);
    if (ec) break;
  }
  c.transport().close(ignored);
}

// The most a closing connection reads and drops without waiting: a client that closes right
// after the answer has sent a TLS alert of a few dozen bytes and its end of the stream.
constexpr std::size_t kArrivedDropBytes = 4096;

// True when nothing the client sent can be left unread at close: nothing has arrived, or what
// arrived (up to kArrivedDropBytes, read and dropped without waiting) ends with the client's
// end of the stream, so no more can come.
bool nothingLeftUnread(Connection& c) {
  beast::error_code ec;
  c.buffer.clear();
  for (std::size_t dropped = 0; dropped <= kArrivedDropBytes;) {
    dropped += c.transport().read_some(c.buffer.prepare(kArrivedDropBytes), ec);
    if (ec == asio::error::eof) return true;
    // Nothing more yet (the socket does not block): nothing arrived at all, or the client
    // may still be sending.
    if (ec == asio::error::would_block || ec == asio::error::try_again) return dropped == 0;
    if (ec) return false;
  }
  return false;
}

// Ends the connection after its last answer. Only bytes left unread can make the kernel reset
// it at close: when the last request was read whole and nothing more can arrive unread, it
// closes at once (no wait, no timer); otherwise gracefully.
asio::awaitable<void> finishConnection(Connection& c, bool lastReadWhole) {
  if (!lastReadWhole || c.buffer.size() != 0 || !nothingLeftUnread(c)) {
    co_await closeGracefully(c);
  } else {
    beast::error_code ignored;
    c.transport().close(ignored);
  }
}

// Answers a header the parser refused (TooLarge: 431, Malformed: 400) and ends the connection.
asio::awaitable<void> refuseHeader(Connection& c, Outcome header) {
  const Response refusal = header == Outcome::kTooLarge
                               ? plainAnswer(431, "431 Request Header Fields Too Large")
                               : plainAnswer(400, "400 Bad Request");
  if (co_await send(c, refusal, 11, false, false)) co_await closeGracefully(c);
}

// Reads a request header into `parser`. One that arrived whole is parsed in place: no further
// read, no trip through the event loop. Only a partial one waits for more bytes, within the
// header time limit (for the first request, the one the handshake started). nullopt when the
// stream fails.
asio::awaitable<std::optional<Outcome>> readHeader(Connection& c, RequestParser& parser,
                                                   bool first) {
  const Outcome header = parseBuffered(parser, c.buffer);
  if (header != Outcome::kNeedMore) co_return header;
  if (!first) c.deadline.after(c.limits.headerTimeout);
  co_return co_await readParsed(c.stream, c.buffer, parser);
}

// Reads the body, up to kMaxBodyBytes; what lies beyond stays unread. A failure while reading
// is not an error: what was read is used. A refused request waits for nothing: only what has
// already arrived is read. A client that expects it is told to go on first; false when that
// fails.
asio::awaitable<bool> readBody(Connection& c, RequestParser& parser, bool refused,
                               unsigned version) {
  if (parser.bodyDone()) co_return true;
  if (refused) {
    parseBuffered(parser, c.buffer);
    co_return true;
  }
  if (parser.expectsContinue()) {
    http::response<http::empty_body> proceed{http::status::continue_, version};
    auto [ec, n] = co_await http::async_write(c.stream, proceed, kNothrow);
    if (ec) co_return false;
  }
  c.deadline.after(c.limits.bodyTimeout);
  if (parseBuffered(parser, c.buffer) == Outcome::kNeedMore) {
    co_await readParsed(c.stream, c.buffer, parser);
  }
  co_return true;
}

// Reads one request: its header, the answer fixed before the body (the router, the gate),
// then its body. nullopt when the connection ends instead: the stream failed, or a header was
// refused (answered here).
asio::awaitable<std::optional<Exchange>> readRequest(Connection& c, bool first) {
  RequestParser parser(requestLimits(c.limits));
  const std::optional<Outcome> header = co_await readHeader(c, parser, first);
  if (!header) co_return std::nullopt;
  if (*header == Outcome::kTooLarge || *header == Outcome::kMalformed) {
    co_await refuseHeader(c, *header);
    co_return std::nullopt;
  }
  c.track.busy();
  // The header's bytes are used up: a buffer that grew for them is given back at once.
  c.giveBackBuffer();

  Exchange x;
  x.version = parser.version();
  x.headOnly = parser.isHead();
  x.req.method = parser.method();
  x.req.authorization = parser.authorization();
  x.plan = plan(c.shared.router, parser.target(), x.req);
  if (!co_await readBody(c, parser, x.plan.refused, x.version)) co_return std::nullopt;
  x.whole = parser.bodyDone();
  x.keepAlive = x.whole && parser.keepAlive();
  x.req.body = std::move(parser.body());
  co_return x;
}

// The answer to a request read: the one fixed before its body, or its route handler's,
// inline or on the blocking pool.
asio::awaitable<Response> answer(Connection& c, Exchange& x) {
  if (x.plan.fixed) co_return std::move(*x.plan.fixed);
  const Route& route = *x.plan.route;
  if (route.dispatch == Dispatch::kBlocking) {
    co_return co_await runOffIOThread(c.shared.pool, route, x.req);
  }
  co_return runHandler(route, x.req);
}

// One connection: the handshake, then requests answered in turn until the client, a failure,
// a refusal, a time limit or a stop ends it.
asio::awaitable<void> serveConnection(tcp::socket socket, Shared& shared, LoopState& loop) {
  Connection c(std::move(socket), shared, loop);
  // Each connection may hold up to a header's worth of memory: beyond the cap, none is let in.
  if (loop.stop.connections > c.limits.maxConnections) co_return;
  // One time limit covers the handshake and the first request header.
  c.deadline.after(c.limits.headerTimeout);
  {
    auto [ec] = co_await c.stream.async_handshake(ssl::stream_base::server, kNothrow);
    if (ec) co_return;
  }
  for (bool first = true;; first = false) {
    if (!first && !co_await awaitNextRequest(c)) co_return;
    std::optional<Exchange> x = co_await readRequest(c, first);
    if (!x) co_return;
    const Response w = co_await answer(c, *x);
    c.deadline.never();
    const bool keepAlive = x->keepAlive && !c.track.stopping();
    if (!co_await send(c, w, x->version, keepAlive, x->headOnly)) co_return;
    if (!keepAlive) {
      co_await finishConnection(c, x->whole);
      co_return;
    }
    if (!c.track.idle()) co_return;
  }
}

bool isTransientAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::interrupted;
}

// The completion of a connection's or an accept loop's coroutine: an exception that escaped
// it (the handlers' own are answered as 500 before) is logged as one entry; the other
// connections and loops go on, and the coroutine's frame has already ended its bookkeeping.
struct LogEscaped {
  std::string_view what;  // e.g. "node API connection"
  void operator()(const std::exception_ptr& escaped) const {
    if (!escaped) return;
    std::string reason;
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
      reason = "unknown exception";
    }
    logPrint(std::string(what) + " failed: " + reason);
  }
};

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Shared& shared, LoopState& loop,
                                 std::function<void(Error)> fatal) {
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNothrow);
    // Counted before the stop flag is read; a stop sets the flag before it reads the count,
    // so either the stop waits for this connection or the connection sees the stop.
    if (!ec) ++loop.stop.connections;
    if (loop.stop.stopping) {
      if (!ec && --loop.stop.connections == 0) loop.stop.lastConnectionGone();
      co_return;  // the listener is closing: a connection accepted now is refused
    }
    if (ec) {
      if (isTransientAcceptError(ec)) {
        backoff.expires_after(std::chrono::milliseconds(50));
        co_await backoff.async_wait(kNothrow);
        continue;
      }
      fatal(Error("accept: " + ec.message()));
      co_return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    // The connection's frame owns the socket from here; its tracking ends the count.
    asio::co_spawn(executor, serveConnection(std::move(socket), shared, loop),
                   LogEscaped{"node API connection"});
  }
}

std::string childList(const std::vector<RunningChild>& children) {
  if (children.empty()) return "no child running";
  std::string text = "ending children:";
  for (const RunningChild& c : children) {
    text += " " + c.program + " (pid " + std::to_string(c.pid) + ")";
  }
  return text;
}

std::string stopEndText(StopOutcome outcome) {
  return outcome == StopOutcome::kClean
             ? "ingress active node API stopped"
             : "ingress active node API stopped; requests in flight were abandoned";
}

// One event loop per I/O thread, each accepting on its own handle of the one listening
// socket and keeping every connection it accepts. A connection's work then never crosses
// threads (no strand, no contended scheduler lock, no waking of another thread for every
// completion), and a loop busy with handshakes leaves new connections to a free one.
// The first loop also receives the stop signals and runs the stop.
class EventLoops {
 public:
  EventLoops(unsigned count, const ServeHooks& hooks, const StopSettings& settings)
      : hooks_(hooks), settings_(settings) {
    for (unsigned i = 0; i < count; ++i) {
      states_.emplace_back(stop_);
      loops_.push_back(std::make_unique<asio::io_context>(1));
      // Loops run until the stop is complete, also while their work waits on the pool.
      guards_.push_back(asio::make_work_guard(*loops_.back()));
    }
    stop_.lastConnectionGone = [this] { asio::post(first(), [this] { checkDone(); }); };
  }
  // Connections that the loops' destruction ends have nobody left to tell.
  ~EventLoops() {
    stop_.lastConnectionGone = [] {};
  }
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;
  asio::io_context& first() { return *loops_.front(); }

  // Accepts on every loop from `listener`, which listens on first(), and takes the stop
  // signals.
  Status start(tcp::acceptor& listener, Shared& shared) {
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      Result<tcp::acceptor*> acceptor = acceptorFor(i, listener);
      if (!acceptor) return fail(acceptor.error());
      states_[i].acceptor = *acceptor;
      asio::co_spawn(
          *loops_[i],
          acceptLoop(**acceptor, shared, states_[i], [this](const Error& e) { failNow(e); }),
          LogEscaped{"node API accept loop"});
    }
    watchStopSignals();
    timer_.emplace(first());
    if (hooks_.listening) asio::post(first(), hooks_.listening);
    return {};
  }

  // Runs every loop, the first on the calling thread, until a stop is complete.
  StopOutcome run() {
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      workers.emplace_back([loop = loops_[i].get()] { loop->run(); });
    }
    loops_.front()->run();
    for (auto& t : workers) t.join();
    return abandoned_ ? StopOutcome::kAbandoned : StopOutcome::kClean;
  }

 private:
  // Accepting failed: nothing more can be served, so say why and end now, without waiting
  // for handlers (a certbot run has no time limit). Children would outlive the daemon.
  [[noreturn]] void failNow(Error e) {
    signalRunningChildren(SIGTERM);
    logAndExitNow(e.message(), 1);
  }

  // Loop `i`'s handle on the listening socket: the listener itself for the first loop, a
  // duplicate of its descriptor registered with loop `i` for the others.
  Result<tcp::acceptor*> acceptorFor(std::size_t i, tcp::acceptor& listener) {
    if (i == 0) return &listener;
    beast::error_code ec;
    const tcp::endpoint local = listener.local_endpoint(ec);
    if (ec) return fail(ec.message());
    const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("dup: ") + std::strerror(errno));
    tcp::acceptor& acceptor = extra_.emplace_back(*loops_[i]);
    acceptor.assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return fail(ec.message());
    }
    return &acceptor;
  }

  // SIGTERM, and SIGINT unless the daemon started with it ignored (in the background of a
  // shell, as shell conventions have it: the shell then stops it with SIGTERM), begin a stop.
  void watchStopSignals() {
    struct sigaction interrupt {};
    const bool interruptIgnored =
        ::sigaction(SIGINT, nullptr, &interrupt) == 0 && interrupt.sa_handler == SIG_IGN;
    signals_.emplace(first(), SIGTERM);
    if (!interruptIgnored) signals_->add(SIGINT);
    signals_->async_wait([this](const beast::error_code& e, int sig) {
      if (!e) beginStop(sig);
    });
  }

  // On the first loop, for each stop signal.
  void beginStop(int sig) {
    if (stop_.stopping) {
      signalRunningChildren(SIGTERM);
      logAndExitNow("second stop signal (" + signalName(sig) + "): ending at once", 1);
    }
    stop_.stopping = true;
    if (hooks_.stopping) hooks_.stopping();
    logPrint("ingress active node API stopping on signal: " + signalName(sig) +
             "; listener closed, waiting up to " + std::to_string(settings_.grace.count()) +
             "s for " + std::to_string(stop_.busy.load()) + " request(s) in flight");
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      asio::post(*loops_[i], [state = &states_[i]] { closeListenerAndIdle(*state); });
    }
    signals_->async_wait([this](const beast::error_code& e, int next) {
      if (!e) beginStop(next);
    });
    timer_->expires_after(settings_.grace);
    timer_->async_wait([this](const beast::error_code& e) {
      if (!e) graceEnded();
    });
    checkDone();
  }

  // On each loop: refuse new connections, end the idle ones.
  static void closeListenerAndIdle(LoopState& state) {
    beast::error_code ignored;
    if (state.acceptor != nullptr) state.acceptor->close(ignored);
    // Closing ends a connection later, on this loop; the set is not changed meanwhile.
    for (ConnectionTrack* c : state.connections) c->closeIfIdle();
  }

  // On the first loop: the stop is complete once every connection has ended.
  void checkDone() {
    if (done_ || !stop_.stopping || stop_.connections != 0) return;
    done_ = true;
    timer_->cancel();
    for (auto& loop : loops_) loop->stop();
  }

  // The grace period is over with requests in flight: end the children, give the handlers a
  // moment to answer, then end the process if they have not.
  void graceEnded() {
    abandoned_ = true;
    refuseNewChildren();
    const auto children = signalRunningChildren(SIGTERM);
    logPrint("stop grace period of " + std::to_string(settings_.grace.count()) + "s ended with " +
             std::to_string(stop_.busy.load()) + " request(s) in flight; " + childList(children));
    timer_->expires_after(settings_.childTermWait);
    timer_->async_wait([this](const beast::error_code& e) {
      if (e) return;
      signalRunningChildren(SIGKILL);
      timer_->expires_after(settings_.finishWait);
      timer_->async_wait([](const beast::error_code& e) {
        if (!e) logAndExitNow(stopEndText(StopOutcome::kAbandoned), 1);
      });
    });
  }

  const ServeHooks& hooks_;
  const StopSettings& settings_;
  // Declared before the loops: connections that end while a loop is destroyed still see them.
  StopState stop_;
  std::deque<LoopState> states_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::deque<tcp::acceptor> extra_;  // the other loops' handles on the listening socket
  std::optional<asio::signal_set> signals_;
  std::optional<asio::steady_timer> timer_;
  bool done_ = false;       // first loop only
  bool abandoned_ = false;  // first loop only; read after the loops end
};

Result<tcp::endpoint> resolveListenEndpoint(asio::io_context& ioc, const ListenAddress& address) {
  if (address.host.empty()) return tcp::endpoint(tcp::v6(), address.port);
  beast::error_code ec;
  const auto ip = asio::ip::make_address(address.host, ec);
  if (!ec) return tcp::endpoint(ip, address.port);
  tcp::resolver resolver(ioc);
  const auto results =
      resolver.resolve(address.host, std::to_string(address.port), tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return fail("lookup " + address.host + ": " + (ec ? ec.message() : "no such host"));
  }
  // Prefer an IPv4 address, as most clients resolving the same name try it first.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

Status openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack) {
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return fail(ec.message());
  }
  return {};
}

// Opens `acceptor` on `address`. An empty host means every interface, IPv6 and IPv4
// together, or every IPv4 one on a host without IPv6.
Status openListener(asio::io_context& ioc, tcp::acceptor& acceptor, const ListenAddress& address) {
  auto endpoint = resolveListenEndpoint(ioc, address);
  if (!endpoint) return fail(endpoint.error());
  Status opened = openAcceptor(acceptor, *endpoint, address.host.empty());
  if (!opened && address.host.empty()) {
    opened = openAcceptor(acceptor, tcp::endpoint(tcp::v4(), address.port), false);
  }
  return opened;
}

std::string addressText(const ListenAddress& address) {
  if (address.host.find(':') != std::string::npos) {
    return "[" + address.host + "]:" + std::to_string(address.port);
  }
  return address.host + ":" + std::to_string(address.port);
}

}  // namespace

Result<StopOutcome> serveHTTPS(const ListenAddress& address, TLSContext tlsContext,
                               const Router& router, const ServeHooks& hooks,
                               const StopSettings& stop, const ServerLimits& limits) {
  const std::string where = "listen tcp " + addressText(address) + ": ";
  // Asio's context takes over the one the start-up checked the key pair with.
  ssl::context tls(tlsContext.release());

  StopOutcome outcome = StopOutcome::kClean;
  {
    BlockingPool pool;
    EventLoops loops(std::max(2u, std::thread::hardware_concurrency()), hooks, stop);
    tcp::acceptor acceptor(loops.first());
    if (Status opened = openListener(loops.first(), acceptor, address); !opened) {
      return fail(Error::wrap(where, opened.error()));
    }

    Shared shared{router, limits, tls, pool};
    if (Status started = loops.start(acceptor, shared); !started) {
      return fail(Error::wrap(where, started.error()));
    }
    outcome = loops.run();
    // Connections, loops and then the pool's idle threads go here.
  }
  logPrint(stopEndText(outcome));
  return outcome;
}

}  // namespace ingress
