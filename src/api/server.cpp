#include "api/server.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/blocking_pool.h"
#include "api/response_text.h"

namespace ingress {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// What every connection shares: read-only after start, apart from the pool.
struct Shared {
  const Router& router;
  const ServerLimits& limits;
  ssl::context& tls;
  BlockingPool& pool;
};

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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

// Runs a Dispatch::Blocking handler on the pool and resumes the connection when it is done.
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

asio::awaitable<Response> answer(Shared& shared, const Request& req) {
  const Router::Decision d = shared.router.resolve(req.path, req.rawQuery);
  if (d.redirect) {
    Response w;
    w.status = 301;
    w.headers.emplace_back("Location", *d.redirect);
    co_return w;
  }
  if (d.route == nullptr) co_return plainAnswer(404, "404 page not found");
  if (d.route->dispatch == Dispatch::Blocking) {
    co_return co_await runOffIOThread(shared.pool, *d.route, req);
  }
  co_return runHandler(*d.route, req);
}

asio::awaitable<bool> send(Stream& stream, const ServerLimits& limits, const Response& w,
                           unsigned version, bool keepAlive, bool headOnly) {
  const std::string text = responseText(w, version, keepAlive, headOnly);
  beast::get_lowest_layer(stream).expires_after(limits.writeTimeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), nothrow);
  co_return !ec;
}

// Closes without resetting: stop sending, then read and drop what the client still sends
// for a moment, so unread request bytes cannot make the kernel reset the connection before
// the client has read the answer. The connection's read buffer, no longer needed, takes the
// dropped bytes: a closing connection allocates and clears nothing.
asio::awaitable<void> closeGracefully(Stream& stream, beast::flat_buffer& scratch,
                                      const ServerLimits& limits) {
  auto& tcpStream = beast::get_lowest_layer(stream);
  beast::error_code ignored;
  tcpStream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  tcpStream.expires_after(limits.drainTime);
  scratch.clear();
  for (;;) {
    auto [ec, n] = co_await tcpStream.async_read_some(scratch.prepare(16384), nothrow);
    if (ec) break;
  }
  tcpStream.socket().close(ignored);
}

bool isHTTPSyntaxError(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

asio::awaitable<void> serveConnection(Stream stream, Shared& shared) {
  const ServerLimits& limits = shared.limits;
  auto& tcpStream = beast::get_lowest_layer(stream);
  // One time limit covers the handshake and the first request header.
  tcpStream.expires_after(limits.headerTimeout);
  {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, nothrow);
    if (ec) co_return;
  }
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (!first) {
      if (buffer.size() == 0) {
        tcpStream.expires_after(limits.idleTimeout);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), nothrow);
        if (ec) co_return;
        buffer.commit(n);
      }
    }

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    parser.body_limit(boost::none);
    {
      // A header that arrived whole is parsed in place: no further read, no trip through the
      // event loop. Only a partial one waits for more bytes, within the header time limit.
      beast::error_code ec;
      if (buffer.size() != 0) {
        buffer.consume(parser.put(buffer.data(), ec));
        if (ec == http::error::need_more) ec = {};
      }
      if (!ec && !parser.is_header_done()) {
        if (!first) tcpStream.expires_after(limits.headerTimeout);
        auto [readError, n] = co_await http::async_read_header(stream, buffer, parser, nothrow);
        ec = readError;
      }
      if (ec == http::error::header_limit) {
        if (co_await send(stream, limits, plainAnswer(431, "431 Request Header Fields Too Large"),
                          11, false, false)) {
          co_await closeGracefully(stream, buffer, limits);
        }
        co_return;
      }
      if (ec) {
        if (isHTTPSyntaxError(ec) &&
            co_await send(stream, limits, plainAnswer(400, "400 Bad Request"), 11, false,
                          false)) {
          co_await closeGracefully(stream, buffer, limits);
        }
        co_return;
      }
    }
    auto& msg = parser.get();
    const unsigned version = msg.version();

    // The body, up to kMaxBodyBytes; what lies beyond stays unread and the connection closes
    // after the answer. A failure while reading is not an error: what was read is used.
    std::string body;
    bool readFailed = false;
    if (!parser.is_done()) {
      if (beast::iequals(msg[http::field::expect], "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, version};
        auto [ec, n] = co_await http::async_write(stream, proceed, nothrow);
        if (ec) co_return;
      }
      tcpStream.expires_after(limits.bodyTimeout);
      while (!parser.is_done() && body.size() < kMaxBodyBytes) {
        const std::size_t old = body.size();
        body.resize(std::min(old + 65536, kMaxBodyBytes));
        msg.body().data = body.data() + old;
        msg.body().size = body.size() - old;
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
        body.resize(body.size() - msg.body().size);
        if (ec == http::error::need_buffer) continue;
        if (ec) {
          readFailed = true;
          break;
        }
      }
    }
    const bool unread = !parser.is_done();
    const bool keepAlive = msg.keep_alive() && !unread && !readFailed;
    const bool headOnly = msg.method() == http::verb::head;

    Request req;
    req.method = std::string(msg.method_string());
    req.body = std::move(body);
    {
      const auto range = msg.equal_range(http::field::authorization);
      if (range.first != range.second) req.authorization = trimOWS(range.first->value());
    }
    Response w;
    const auto target = splitTarget(msg.target());
    std::optional<std::string> path;
    if (target) path = decodeRequestPath(target->first);
    if (!path) {
      w = plainAnswer(400, "400 Bad Request");
    } else {
      req.path = std::move(*path);
      req.rawQuery = std::string(target->second);
      w = co_await answer(shared, req);
    }
    tcpStream.expires_never();

    if (!co_await send(stream, limits, w, version, keepAlive, headOnly)) co_return;
    if (!keepAlive) {
      // Only bytes left unread can make the kernel reset the connection at close; when the
      // request was read whole and nothing else waits, close at once (no drain, no timer).
      beast::error_code ignored;
      if (unread || readFailed || buffer.size() != 0 ||
          tcpStream.socket().available(ignored) != 0) {
        co_await closeGracefully(stream, buffer, limits);
      } else {
        tcpStream.socket().close(ignored);
      }
      co_return;
    }
  }
}

bool isTransientAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::interrupted;
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Shared& shared,
                                 std::function<void(Error)> fatal) {
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(nothrow);
    if (ec) {
      if (isTransientAcceptError(ec)) {
        backoff.expires_after(std::chrono::milliseconds(50));
        co_await backoff.async_wait(nothrow);
        continue;
      }
      fatal(Error("accept: " + ec.message()));
      co_return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    asio::co_spawn(executor,
                   serveConnection(Stream(beast::tcp_stream(std::move(socket)), shared.tls), shared),
                   asio::detached);
  }
}

// One event loop per I/O thread, each accepting on its own handle of the one listening
// socket and keeping every connection it accepts. A connection's work then never crosses
// threads (no strand, no contended scheduler lock, no waking of another thread for every
// completion), and a loop busy with handshakes leaves new connections to a free one.
class EventLoops {
 public:
  explicit EventLoops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
  }
  asio::io_context& first() { return *loops_.front(); }

  // Accepts on every loop from `listener`, which listens on first().
  Status start(tcp::acceptor& listener, Shared& shared) {
    beast::error_code ec;
    const tcp::endpoint local = listener.local_endpoint(ec);
    if (ec) return fail(ec.message());
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      tcp::acceptor* acceptor = &listener;
      if (i > 0) {
        const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return fail(std::string("dup: ") + std::strerror(errno));
        acceptor = &extra_.emplace_back(*loops_[i]);
        acceptor->assign(local.protocol(), fd, ec);
        if (ec) {
          ::close(fd);
          return fail(ec.message());
        }
      }
      asio::co_spawn(*loops_[i],
                     acceptLoop(*acceptor, shared, [this](Error e) { stopWith(std::move(e)); }),
                     asio::detached);
    }
    return {};
  }

  // Runs every loop, the first on the calling thread, until accepting fails on one; returns
  // that failure.
  Error run() {
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      workers.emplace_back([loop = loops_[i].get()] { loop->run(); });
    }
    loops_.front()->run();
    for (auto& t : workers) t.join();
    std::lock_guard lock(mu_);
    return failure_.value_or(Error("serving stopped"));
  }

 private:
  void stopWith(Error e) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(e);
    for (auto& loop : loops_) loop->stop();
  }

  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::deque<tcp::acceptor> extra_;  // the other loops' handles on the listening socket
  std::mutex mu_;
  std::optional<Error> failure_;
};

Result<tcp::endpoint> resolveListenEndpoint(asio::io_context& ioc, const ListenAddress& address) {
  if (address.host.empty()) return tcp::endpoint(tcp::v6(), address.port);
  beast::error_code ec;
  const auto ip = asio::ip::make_address(address.host, ec);
  if (!ec) return tcp::endpoint(ip, address.port);
  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(address.host, std::to_string(address.port),
                                        tcp::resolver::passive, ec);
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

std::string addressText(const ListenAddress& address) {
  if (address.host.find(':') != std::string::npos) {
    return "[" + address.host + "]:" + std::to_string(address.port);
  }
  return address.host + ":" + std::to_string(address.port);
}

}  // namespace

Error serveHTTPS(const ListenAddress& address, const TlsIdentity& identity, const Router& router,
                 const ServerLimits& limits) {
  const std::string where = "listen tcp " + addressText(address) + ": ";
  ssl::context tls(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  if (auto installed = installTlsIdentity(tls.native_handle(), identity); !installed) {
    return Error::wrap(where, installed.error());
  }

  EventLoops loops(std::max(2u, std::thread::hardware_concurrency()));
  tcp::acceptor acceptor(loops.first());
  auto endpoint = resolveListenEndpoint(loops.first(), address);
  if (!endpoint) return Error::wrap(where, endpoint.error());
  Status opened = openAcceptor(acceptor, *endpoint, address.host.empty());
  if (!opened && address.host.empty()) {
    // No IPv6 on this host: every IPv4 interface then.
    opened = openAcceptor(acceptor, tcp::endpoint(tcp::v4(), address.port), false);
  }
  if (!opened) return Error::wrap(where, opened.error());

  BlockingPool pool;
  Shared shared{router, limits, tls, pool};
  if (Status started = loops.start(acceptor, shared); !started) {
    return Error::wrap(where, started.error());
  }
  return loops.run();
}

}  // namespace ingress
