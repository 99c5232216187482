#include "api/connection.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <tuple>

#include "api/answer_plan.h"
#include "api/deadline.h"
#include "api/request_parser.h"
#include "api/response_text.h"
#include "api/tls_stream.h"
#include "core/log.h"

namespace ingress {

namespace http = beast::http;
using Stream = TLSStream;

namespace {

// The most a read may add to a connection's buffer, beyond the header limit: a TLS record's
// plaintext.
constexpr std::size_t kReadSlack = 16 * 1024;
// A buffer that grew beyond this for one request is given back before the keep-alive wait.
constexpr std::size_t kIdleBufferBytes = 16 * 1024;
// Room for the first read of a request: a request header of usual size in one read.
constexpr std::size_t kFirstRead = 4096;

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
Task<Response> runOffIOThread(BlockingPool& pool, const Route& route, const Request& req) {
  asio::use_awaitable_t<Executor> token;
  Response w = co_await asio::async_initiate<decltype(token), void(Response)>(
      [&pool, &route, &req](auto handler) {
        pool.submit([handler = std::move(handler), &route, &req]() mutable {
          Response w = runHandler(route, req);
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), w = std::move(w)]() mutable {
            std::move(handler)(std::move(w));
          });
        });
      },
      token);
  co_return w;
}

RequestLimits requestLimits(const ServerLimits& limits) {
  return RequestLimits{.maxHeaderBytes = limits.maxHeaderBytes,
                       .maxTargetBytes = limits.maxTargetBytes,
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
Task<std::optional<Outcome>> readParsed(Stream& stream, beast::flat_buffer& buffer,
                                        RequestParser& parser) {
  for (;;) {
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) co_return std::nullopt;
    // As much as the buffer already has room for, at least 512 bytes: it grows by doubling.
    const std::size_t want =
        std::min(room, std::max<std::size_t>(512, buffer.capacity() - buffer.size()));
    const auto read = co_await stream.async_read_some(buffer.prepare(want), kNothrow);
    const auto& [ec, n] = read;
    if (ec) co_return std::nullopt;
    buffer.commit(n);
    const Outcome o = parseBuffered(parser, buffer);
    if (o != Outcome::kNeedMore) co_return o;
  }
}

// One accepted connection while its coroutine runs: the TLS stream, the bytes read ahead of
// the parser (at most a header's worth plus one read), and what a stop sees of it.
struct Connection {
  // The track comes first: a connection that fails to start (no memory for the TLS state)
  // still ends its count.
  Connection(Socket socket, Shared& s, LoopState& loop)
      : track(loop, s.guests),
        stream(std::move(socket), s.tls),
        deadline(transport().get_executor(), transport()),
        buffer(s.limits.maxHeaderBytes + kReadSlack),
        shared(s),
        limits(s.limits) {
    track.watch(transport());
  }

  Socket& transport() { return stream.next_layer(); }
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
  BodyRead read = BodyRead::kNone;
  BodyRoom bodyRoom;  // the room req.body takes of the shared budget, until the answer is out
  unsigned version = 11;
  bool headOnly = false;
  bool whole = false;      // read to its end: nothing of it is left unread
  bool keepAlive = false;  // the client asks to keep the connection, and it was read whole
};

// Writes an answer within the write time limit, as the request's `version`; false when the
// stream fails.
Task<bool> send(Connection& c, const Response& w, unsigned version, bool keepAlive, bool headOnly) {
  const std::string text = responseText(w, version, keepAlive, headOnly);
  c.deadline.after(c.limits.writeTimeout);
  const auto written = co_await asio::async_write(c.stream, asio::buffer(text), kNothrow);
  const auto& [ec, n] = written;
  co_return !ec;
}

// Begins the keep-alive wait: an idle connection holds no read buffer (the wait needs none,
// and one is made once bytes have arrived) and closes at the keep-alive limit.
void beginIdleWait(Connection& c) {
  c.buffer.shrink_to_fit();
  c.deadline.after(c.limits.idleTimeout);
}

// Reads what began the next request after the keep-alive wait, unless it is already buffered;
// false when the connection ends instead (closed, reset, timed out).
Task<bool> readNextRequestStart(Connection& c) {
  if (c.buffer.size() != 0) {
    c.giveBackBuffer();
    co_return true;
  }
  beast::error_code ec;
  std::size_t n = c.stream.readArrived(c.buffer.prepare(kFirstRead), ec);
  if (ec == asio::error::would_block) {
    // Only part of a record has arrived: the rest is waited for with the buffer.
    const auto rest = co_await c.stream.async_read_some(c.buffer.prepare(kFirstRead), kNothrow);
    std::tie(ec, n) = rest;
  }
  if (ec) co_return false;
  c.buffer.commit(n);
  co_return true;
}

// Closes without resetting: stop sending, then read and drop what the client still sends
// for a moment, so unread request bytes cannot make the kernel reset the connection before
// the client has read the answer. The connection's read buffer, no longer needed, takes the
// dropped bytes: a closing connection allocates and clears nothing.
Task<void> closeGracefully(Connection& c) {
  beast::error_code ignored;
  c.transport().shutdown(Socket::shutdown_send, ignored);
  c.deadline.after(c.limits.drainTime);
  c.buffer.clear();
  for (;;) {
    const auto dropped = co_await c.transport().async_read_some(c.buffer.prepare(16384), kNothrow);
    const auto& [ec, n] = dropped;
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
Task<void> finishConnection(Connection& c, bool lastReadWhole) {
  if (!lastReadWhole || c.buffer.size() != 0 || !nothingLeftUnread(c)) {
    co_await closeGracefully(c);
  } else {
    beast::error_code ignored;
    c.transport().close(ignored);
  }
}

bool refusedHeader(Outcome header) {
  return header == Outcome::kTooLarge || header == Outcome::kTargetTooLong ||
         header == Outcome::kMalformed;
}

// Answers a header the parser refused (TooLarge: 431, TargetTooLong: 414, Malformed: 400) and
// ends the connection. The answer is made here, from the outcome, rather than handed in by
// reference: GCC 12 miscompiles a co_await inside a condition when a reference parameter feeds
// the awaited call (the coroutine crashes on resuming: a segfault, SIGILL under ASan). The
// send's outcome is taken in a statement of its own for the same reason.
Task<void> refuseHeader(Connection& c, Outcome header) {
  const Response refusal =
      header == Outcome::kTooLarge        ? plainAnswer(431, "431 Request Header Fields Too Large")
      : header == Outcome::kTargetTooLong ? plainAnswer(414, "414 URI Too Long")
                                          : plainAnswer(400, "400 Bad Request");
  nodeEvents().requestAnswered("", refusal.status);
  const bool sent = co_await send(c, refusal, 11, false, false);
  if (sent) co_await closeGracefully(c);
}

// The time limit for a request header: short while the connection has not shown the token.
std::chrono::milliseconds headerLimit(const Connection& c) {
  return c.track.guest() ? c.limits.guestHeaderTimeout : c.limits.headerTimeout;
}

// Reads a request header into `parser`. One that arrived whole is parsed in place: no further
// read, no trip through the event loop. Only a partial one waits for more bytes, within the
// header time limit (for the first request, the one the handshake started). nullopt when the
// stream fails.
Task<std::optional<Outcome>> readHeader(Connection& c, RequestParser& parser, bool first) {
  const Outcome header = parseBuffered(parser, c.buffer);
  if (header != Outcome::kNeedMore) co_return header;
  if (!first) c.deadline.after(headerLimit(c));
  const std::optional<Outcome> read = co_await readParsed(c.stream, c.buffer, parser);
  co_return read;
}

// The room a kept body starts with: its declared length, or for a chunked body the part
// every connection may keep of its own; within kMaxBodyBytes.
std::size_t firstBodyRoom(const RequestParser& parser, const BodyBudget& budget) {
  const std::optional<std::uint64_t> declared = parser.declaredBodyLength();
  const std::uint64_t want = declared ? *declared : budget.own();
  return static_cast<std::size_t>(std::min<std::uint64_t>(want, kMaxBodyBytes));
}

// Grows a kept body's room to `bytes` within the shared budget and lets the parser keep that
// much; false when the budget has not the room.
bool allowBody(Exchange& x, RequestParser& parser, std::size_t bytes) {
  if (!x.bodyRoom.growTo(bytes)) return false;
  parser.allowBody(bytes);
  return true;
}

// How reading a body ended.
enum class BodyResult {
  kRead,    // read as far as it is read (a failure while reading is not an error: what was
            // read is used)
  kNoRoom,  // a kept body found no room in the shared budget
  kFailed,  // telling the client to go on failed
};

// Reads the body as x.read says. Kept or dropped, it is read up to kMaxBodyBytes, and what
// lies beyond stays unread; a client that expects it is told to go on first. A kept body
// takes its room from the shared budget as it arrives: its declared length at once, a
// chunked body by doubling steps. A body that is not read waits for nothing: only what has
// already arrived with the header is dropped.
Task<BodyResult> readBody(Connection& c, RequestParser& parser, Exchange& x) {
  if (parser.bodyDone()) co_return BodyResult::kRead;
  if (x.read != BodyRead::kKeep) parser.dropBody();
  if (x.read == BodyRead::kNone) {
    parseBuffered(parser, c.buffer);
    co_return BodyResult::kRead;
  }
  if (x.read == BodyRead::kKeep) {
    x.bodyRoom = BodyRoom(c.shared.bodies);
    if (!allowBody(x, parser, firstBodyRoom(parser, c.shared.bodies))) {
      co_return BodyResult::kNoRoom;
    }
  }
  if (parser.expectsContinue()) {
    http::response<http::empty_body> proceed{http::status::continue_, x.version};
    const auto written = co_await http::async_write(c.stream, proceed, kNothrow);
    const auto& [ec, n] = written;
    if (ec) co_return BodyResult::kFailed;
  }
  c.deadline.after(c.limits.bodyTimeout);
  for (;;) {
    Outcome o = parseBuffered(parser, c.buffer);
    if (o == Outcome::kNeedMore) {
      const std::optional<Outcome> read = co_await readParsed(c.stream, c.buffer, parser);
      if (!read) break;
      o = *read;
    }
    if (o != Outcome::kBodyPaused) break;
    const std::size_t doubled = std::max(2 * x.bodyRoom.bytes(), c.shared.bodies.own());
    if (!allowBody(x, parser, std::min(doubled, kMaxBodyBytes))) {
      co_return BodyResult::kNoRoom;
    }
  }
  co_return BodyResult::kRead;
}

// The answer to a body that found no room: the request is not handled, and the client may
// try again.
Response noRoomForBody() {
  return plainAnswer(503, "503 Service Unavailable: the memory for request bodies is in use");
}

// Reads one request: its header, the answer fixed before the body (the router, the gate),
// then its body as far as that answer needs. nullopt when the connection ends instead: the
// stream failed, or a header was refused (answered here).
Task<std::optional<Exchange>> readRequest(Connection& c, bool first) {
  RequestParser parser(requestLimits(c.limits));
  const std::optional<Outcome> header = co_await readHeader(c, parser, first);
  if (!header) co_return std::nullopt;
  if (refusedHeader(*header)) {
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
  if (x.plan.admitted) c.track.trusted();
  x.read = bodyRead(x.plan, c.track.guest());
  const BodyResult body = co_await readBody(c, parser, x);
  if (body == BodyResult::kFailed) co_return std::nullopt;
  if (body == BodyResult::kNoRoom) {
    x.plan.fixed = noRoomForBody();
    x.read = BodyRead::kNone;
  }
  x.whole = parser.bodyDone();
  // A client answered without its body being read is not kept: it may try again on a new
  // connection.
  x.keepAlive = x.whole && parser.keepAlive() && x.read != BodyRead::kNone;
  if (x.read == BodyRead::kKeep) x.req.body = std::move(parser.body());
  co_return x;
}

// The answer to a request read: the one fixed before its body, or its route handler's,
// inline or on the blocking pool.
Task<Response> answer(Connection& c, Exchange& x) {
  if (x.plan.fixed) co_return std::move(*x.plan.fixed);
  const Route& route = *x.plan.route;
  const Stopwatch handling;
  // Not a conditional expression: GCC 12 destroys the result of a co_await inside `?:` twice
  // (a use after free).
  Response w;
  if (route.dispatch == Dispatch::kBlocking) {
    w = co_await runOffIOThread(c.shared.pool, route, x.req);
  } else {
    w = runHandler(route, x.req);
  }
  nodeEvents().handlerFinished(route.pattern, handling.elapsed());
  co_return w;
}

// Closes a guest that makes room, on the loop that owns it. The guest may have ended, or
// shown the token, by the time its loop acts: it is then left alone.
void closeGuest(const GuestID& guest) {
  asio::post(*guest.loop->context, [id = guest] {
    if (id.loop->connections.contains(id.track) && id.track->serial() == id.serial) {
      id.track->evict();
    }
  });
}

// The client's address as the guest list keeps it; all zeros when it cannot be read.
PeerAddress peerAddress(const Socket& socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  const asio::ip::address address = peer.address();
  if (address.is_v4()) {
    return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
  }
  return address.to_v6().to_bytes();
}

// Lists a new connection as a guest. Each connection may hold up to a header's worth of
// memory: beyond the cap, another guest makes room, or, when none may, this one is closed
// at once (false).
bool admitAsGuest(Connection& c, LoopState& loop) {
  const bool atCap = loop.stop.connections > c.limits.maxConnections;
  const NodeGuests::Admission admission = c.track.enterAsGuest(peerAddress(c.transport()), atCap);
  if (!admission.admitted) {
    nodeEvents().connectionAtCap(CapAction::kRefused);
    return false;
  }
  if (admission.evict) {
    closeGuest(*admission.evict);
    nodeEvents().connectionAtCap(CapAction::kEvicted);
  }
  return true;
}

// Waits for the client's first bytes (its TLS hello), within the time limit set; a guest
// that has sent some makes room only after the silent ones. False when the connection ends
// first.
Task<bool> awaitFirstBytes(Connection& c) {
  const std::tuple<beast::error_code> waited =
      co_await c.transport().async_wait(Socket::wait_read, kNothrow);
  if (std::get<0>(waited)) co_return false;
  c.track.sentFirstBytes();
  co_return true;
}

// Serves one request: reads it (after the first, from what ended the keep-alive wait),
// answers it and sends the answer. Its frame holds the request's state while the request
// lasts, so an idle connection holds none of it. False when the connection ends instead.
Task<bool> serveRequest(Connection& c, bool first) {
  if (!first) {
    const bool started = co_await readNextRequestStart(c);
    if (!started) co_return false;
  }
  std::optional<Exchange> x = co_await readRequest(c, first);
  if (!x) co_return false;
  const Response w = co_await answer(c, *x);
  nodeEvents().requestAnswered(x->plan.route ? x->plan.route->pattern : "", w.statusOrOK());
  c.deadline.never();
  const bool keepAlive = x->keepAlive && !c.track.stopping();
  const bool sent = co_await send(c, w, x->version, keepAlive, x->headOnly);
  if (!sent) co_return false;
  if (!keepAlive) {
    co_await finishConnection(c, x->whole);
    co_return false;
  }
  co_return c.track.idle();
}

}  // namespace

// One connection: the handshake, then requests answered in turn until the client, a failure,
// a refusal, a time limit or a stop ends it. The keep-alive wait is awaited here, not in a
// coroutine of its own, so an idle connection holds this one frame.

Task<void> serveConnection(Socket socket, Shared& shared, LoopState& loop) {
  Connection c(std::move(socket), shared, loop);
  if (!admitAsGuest(c, loop)) co_return;
  // One time limit covers the handshake and the first request header.
  c.deadline.after(c.limits.guestHeaderTimeout);
  const bool talked = co_await awaitFirstBytes(c);
  if (!talked) co_return;
  {
    const auto handshake = co_await c.stream.async_handshake(ssl::stream_base::server, kNothrow);
    const auto& [ec] = handshake;
    if (ec) co_return;
  }
  for (bool first = true;; first = false) {
    if (!first && c.buffer.size() == 0) {
      beginIdleWait(c);
      const auto readable = co_await c.stream.asyncWaitReadable(kNothrow);
      if (std::get<0>(readable)) co_return;
    }
    const bool more = co_await serveRequest(c, first);
    if (!more) co_return;
  }
}

}  // namespace ingress
