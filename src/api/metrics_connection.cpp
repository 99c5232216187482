#include "api/metrics_connection.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/accept_loop.h"
#include "api/deadline.h"
#include "api/guest_list.h"
#include "api/http.h"
#include "api/listener_socket.h"
#include "api/request_parser.h"
#include "api/response_text.h"

namespace ingress {
namespace {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using Outcome = RequestParser::Outcome;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMetricsPath = "/metrics";
// One read: a scrape request fits in it.
constexpr std::size_t kReadBytes = 2048;

// One accepted connection. Its deadline closes the socket when the current time limit passes.
struct Scrape {
  explicit Scrape(Socket s)
      : socket(std::move(s)), deadline(socket.get_executor(), socket), guest(this) {}
  Socket socket;  // before the deadline, which must not outlive it
  Deadline deadline;
  GuestEntry<Scrape*> guest;  // listed in ListenerState::waiting while waiting for its request
  bool counted = false;       // in ListenerState::connections until it ends or is evicted
};

// What the listener's accept loop and connections share; all on one event loop (so the guest
// list's mutex is never waited for).
struct ListenerState {
  explicit ListenerState(const MetricsEndpoint& e) : endpoint(e) {}
  const MetricsEndpoint& endpoint;
  std::size_t connections = 0;  // open and not evicted
  // Those still waiting for their request. A scrape shows no token and comes from no known
  // address: every one is a silent stranger to the list, so the oldest makes room first.
  GuestList<Scrape*> waiting;
  std::shared_ptr<const std::string> rendered;
  Clock::time_point renderedAt;
};

void uncount(ListenerState& state, Scrape& s) {
  if (!s.counted) return;
  --state.connections;
  s.counted = false;
}

// The exposition text, rendered again only once the last rendering is older than the reuse
// time.
std::shared_ptr<const std::string> exposition(ListenerState& state) {
  const Clock::time_point now = Clock::now();
  if (!state.rendered || now - state.renderedAt >= state.endpoint.limits.reuseRendering) {
    state.rendered = std::make_shared<const std::string>(state.endpoint.render());
    state.renderedAt = now;
  }
  return state.rendered;
}

Response answerRequest(const RequestParser& parser, ListenerState& state) {
  const std::string_view target = parser.target();
  if (target.substr(0, target.find('?')) != kMetricsPath) {
    return plainAnswer(404, "404 page not found");
  }
  if (parser.method() != "GET" && parser.method() != "HEAD") {
    Response w = plainAnswer(405, "405 method not allowed");
    w.headers.emplace_back("Allow", "GET, HEAD");
    return w;
  }
  Response w;
  try {
    w.body = *exposition(state);
  } catch (...) {
    return plainAnswer(500, "internal server error");
  }
  w.status = 200;
  w.contentType = std::string(kMetricsContentType);
  return w;
}

// Reads one request header into `parser` within the time limit already set; nullopt when the
// connection fails first.
Task<std::optional<Outcome>> readHeader(Scrape& s, RequestParser& parser) {
  // Bytes the parser asked to be given again: never more than a header's worth and one read.
  std::string pending;
  char chunk[kReadBytes];
  for (;;) {
    const auto read = co_await s.socket.async_read_some(asio::buffer(chunk), kNothrow);
    const auto& [ec, n] = read;
    if (ec) co_return std::nullopt;
    pending.append(chunk, n);
    std::size_t used = 0;
    const Outcome outcome = parser.put(pending, used);
    pending.erase(0, used);
    if (outcome != Outcome::kNeedMore) co_return outcome;
  }
}

// Sends `text` within the write limit, then closes after dropping what the client still sends
// for a moment. (Parameters by value: a coroutine keeps its own copies.)
Task<void> sendAndClose(std::shared_ptr<Scrape> s, std::string text, MetricsLimits limits) {
  s->deadline.after(limits.writeTimeout);
  const auto written = co_await asio::async_write(s->socket, asio::buffer(text), kNothrow);
  if (const auto& [ec, n] = written; ec) co_return;
  ErrorCode ignored;
  s->socket.shutdown(Socket::shutdown_send, ignored);
  s->deadline.after(limits.drainTime);
  char chunk[kReadBytes];
  for (;;) {
    const auto dropped = co_await s->socket.async_read_some(asio::buffer(chunk), kNothrow);
    const auto& [ec, n] = dropped;
    if (ec) break;
  }
  s->socket.close(ignored);
}

// One connection: one request read within the header time limit, its answer, then the close.
Task<void> serveScrape(std::shared_ptr<Scrape> s, std::shared_ptr<ListenerState> state) {
  struct Unlist {
    ListenerState& state;
    Scrape& s;
    ~Unlist() {
      state.waiting.remove(s.guest);
      uncount(state, s);
    }
  } unlistAtEnd{*state, *s};
  const MetricsLimits& limits = state->endpoint.limits;
  s->deadline.after(limits.headerTimeout);

  RequestParser parser(RequestLimits{.maxHeaderBytes = limits.maxHeaderBytes,
                                     .maxHeaderFields = limits.maxHeaderFields,
                                     .maxBodyBytes = 0,
                                     .maxFramingBytes = 0});
  const std::optional<Outcome> outcome = co_await readHeader(*s, parser);
  if (!outcome) co_return;
  state->waiting.remove(s->guest);

  Response w;
  unsigned version = 11;
  bool headOnly = false;
  if (*outcome == Outcome::kTooLarge) {
    w = plainAnswer(431, "431 Request Header Fields Too Large");
  } else if (*outcome == Outcome::kMalformed) {
    w = plainAnswer(400, "400 Bad Request");
  } else {
    w = answerRequest(parser, *state);
    version = parser.version();
    headOnly = parser.isHead();
  }
  co_await sendAndClose(s, responseText(w, version, false, headOnly), limits);
}

// Lists a new connection as waiting for its request, and counts it. At the cap, the oldest
// one still waiting is closed to admit it; false when every one is being answered (each for
// at most the write and drain time): the new one is not admitted.
bool admit(ListenerState& state, Scrape& s) {
  const bool atCap = state.connections >= state.endpoint.limits.maxConnections;
  const GuestList<Scrape*>::Admission admission =
      state.waiting.admit(s.guest, PeerAddress{}, atCap);
  if (!admission.admitted) return false;
  if (admission.evict) {
    // Alive: it was still listed, and a scrape unlists itself on this loop when it ends.
    Scrape& oldest = **admission.evict;
    ErrorCode ignored;
    oldest.socket.close(ignored);
    uncount(state, oldest);
  }
  ++state.connections;
  s.counted = true;
  return true;
}

}  // namespace

Status serveMetrics(asio::io_context& loop, const MetricsEndpoint& endpoint,
                    std::function<void(const Error&)> acceptFailed) {
  auto acceptor = std::make_shared<Acceptor>(loop);
  if (Status opened = openListener(loop, *acceptor, endpoint.address); !opened) {
    return fail(Error::wrap("listen tcp " + addressText(endpoint.address) + ": ", opened.error()));
  }
  auto state = std::make_shared<ListenerState>(endpoint);
  auto take = [state](Socket&& socket) {
    auto scrape = std::make_shared<Scrape>(std::move(socket));
    if (!admit(*state, *scrape)) return true;  // the new socket closes here, with `scrape`
    auto executor = scrape->socket.get_executor();
    asio::co_spawn(executor, serveScrape(std::move(scrape), state),
                   LogEscaped{"metrics connection"});
    return true;
  };
  // The acceptor lives as long as the loop's accept coroutine, which holds it.
  asio::co_spawn(
      loop,
      [](std::shared_ptr<Acceptor> held, AcceptHandlers handlers) -> Task<void> {
        co_await acceptConnections(*held, std::move(handlers));
      }(acceptor, {.take = std::move(take), .fatal = std::move(acceptFailed)}),
      LogEscaped{"metrics accept loop"});
  return {};
}

}  // namespace ingress
