/*
 * Opens a TLS session over loopback TCP and runs HTTP/1.1 exchanges on it, one after another, with
 * blocking reads and writes. connect stores the socket, context and session in the object as it
 * creates them, so the destructor cleans up after a failure at any step. exchange sends one
 * request, then calls fill until pending_ holds the head and as much body as Content-Length
 * announces. It cuts that answer from pending_ and leaves any later bytes for the next call.
 */
#include "bench_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace ingress::bench {

namespace {

// Reports the oldest entry of the thread's OpenSSL error queue, then empties the queue so that a
// later failure does not pick up a leftover.
std::string sslFailure(std::string_view what) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

}  // namespace

Result<std::unique_ptr<BenchClient>> BenchClient::connect(unsigned short port) {
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<BenchClient> c(new BenchClient);
  c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return fail(std::string("connect: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(std::string("connect: ") + std::strerror(errno));
  }
  // With Nagle's algorithm off, a small request leaves at once instead of waiting for earlier data
  // to be acknowledged, which would distort the timings.
  const int one = 1;
  ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  c->ctx_ = ctx;
  if (ctx == nullptr) return fail(sslFailure("handshake"));
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return fail(sslFailure("handshake"));
  c->ssl_ = ssl;
  SSL_set_fd(ssl, c->fd_);
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (SSL_connect(ssl) != 1) return fail(sslFailure("handshake"));
  return c;
}

BenchClient::~BenchClient() {
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is closed
  // here.
  if (fd_ >= 0) ::close(fd_);
}

// Appends one read of at most 16384 bytes to pending_. False means that nothing was added and the
// exchange cannot go on.
bool BenchClient::fill() {
  char buf[16384];
  const int n = SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

Result<Answer> BenchClient::exchange(std::string_view method, std::string_view path,
                                     std::string_view token, std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: localhost\r\n");
  out.append("Authorization: Bearer ").append(token).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  out.append(body);
  if (SSL_write(static_cast<SSL*>(ssl_), out.data(), static_cast<int>(out.size())) <= 0) {
    return fail(sslFailure("send"));
  }

  std::size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return fail(sslFailure("receive"));
  }
  const std::string_view head(pending_.data(), headEnd);
  // Twelve characters reach the end of the status code: in "HTTP/1.1 200" the digits sit at
  // offsets 9 to 11.
  if (head.size() < 12 || !head.starts_with("HTTP/1.")) return fail("malformed status line");
  Answer a;
  std::from_chars(head.data() + 9, head.data() + 12, a.status);

  std::size_t length = 0;
  constexpr std::string_view kLength = "\r\ncontent-length:";
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    // The match includes the CRLF before the name, so it can only succeed at the start of a header
    // line. Header names are case-insensitive.
    if (head.size() - at < kLength.size() ||
        ::strncasecmp(head.data() + at, kLength.data(), kLength.size()) != 0) {
      continue;
    }
    std::size_t v = at + kLength.size();
    while (v < head.size() && head[v] == ' ') ++v;
    std::from_chars(head.data() + v, head.data() + head.size(), length);
  }
  // The 4 is the CRLFCRLF that ends the head: a head of 100 bytes and a length of 20 make 124.
  const std::size_t total = headEnd + 4 + length;
  // fill may reallocate pending_, which head points into, so head must not be used from here on.
  while (pending_.size() < total) {
    if (!fill()) return fail(sslFailure("receive"));
  }
  a.body = pending_.substr(headEnd + 4, length);
  pending_.erase(0, total);
  return a;
}

}  // namespace ingress::bench
