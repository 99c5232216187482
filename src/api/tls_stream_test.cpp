#include "api/tls_stream.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "api/tls_identity.h"
#include "pki.h"

namespace ingress {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A server context holding a certificate for "localhost" from a fresh root.
asio::ssl::context serverContext() {
  const auto root = testpki::selfSigned({.commonName = "root", .isCA = true});
  const auto leaf = testpki::issue(root, {.commonName = "localhost"});
  asio::ssl::context tls(asio::ssl::context::tls_server);
  auto identity = loadTLSIdentity(leaf.certPEM, leaf.keyPEM);
  if (!identity) {
    ADD_FAILURE() << identity.error().message();
  } else if (auto installed = installTLSIdentity(tls.native_handle(), *identity); !installed) {
    ADD_FAILURE() << installed.error().message();
  }
  return tls;
}

// A blocking OpenSSL client: connects to `port` and, once its handshake is done, runs
// `session` on the connection.
void runClientSession(unsigned short port, const std::function<void(SSL*)>& session) {
  asio::io_context io;
  Socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, socket.native_handle());
  if (SSL_connect(ssl) == 1) session(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

// Accepts one connection, completes the server's handshake (its outcome in `handshakeError`)
// and then runs `session` on the stream.
void spawnServer(Acceptor& acceptor, asio::ssl::context& tls,
                 boost::system::error_code& handshakeError,
                 std::function<Task<void>(TLSStream&)> session) {
  asio::co_spawn(
      acceptor.get_executor(),
      [&acceptor, &tls, &handshakeError, session = std::move(session)]() -> Task<void> {
        auto accepted = co_await acceptor.async_accept(kNothrow);
        auto& [acceptError, socket] = accepted;
        if (acceptError) co_return;
        TLSStream stream(std::move(socket), tls);
        const auto handshake =
            co_await stream.async_handshake(asio::ssl::stream_base::server, kNothrow);
        std::tie(handshakeError) = handshake;
        if (!handshakeError) co_await session(stream);
      },
      asio::detached);
}

// Sends `request`, reads `answerSize` bytes back, then ends the session with close_notify.
std::string runClient(unsigned short port, const std::string& request, std::size_t answerSize) {
  std::string answer;
  runClientSession(port, [&](SSL* ssl) {
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) !=
        static_cast<int>(request.size())) {
      return;
    }
    char buf[16384];
    while (answer.size() < answerSize) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    SSL_shutdown(ssl);
  });
  return answer;
}

// Bytes in both directions well beyond one TLS record and one read or write step, an answer
// whose buffer sequence starts with an empty buffer, and the peer's close_notify as eof.
TEST(TLSStream, CarriesLargeMessagesBothWaysAndReportsCloseNotifyAsEof) {
  asio::ssl::context tls = serverContext();

  std::string request(300 * 1024, 'q');
  std::string answer(200 * 1024, 'a');
  for (std::size_t i = 0; i < request.size(); i += 997) request[i] = char('0' + i % 10);
  for (std::size_t i = 0; i < answer.size(); i += 991) answer[i] = char('0' + i % 10);

  asio::io_context io;
  Acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  std::string received;
  boost::system::error_code handshakeError, writeError, endError;
  spawnServer(acceptor, tls, handshakeError, [&](TLSStream& stream) -> Task<void> {
    received.resize(request.size());
    const auto read = co_await asio::async_read(stream, asio::buffer(received), kNothrow);
    received.resize(std::get<1>(read));
    const std::array<asio::const_buffer, 2> parts{asio::const_buffer(), asio::buffer(answer)};
    const auto written = co_await asio::async_write(stream, parts, kNothrow);
    std::tie(writeError, std::ignore) = written;
    char more;
    const auto end = co_await stream.async_read_some(asio::buffer(&more, 1), kNothrow);
    std::tie(endError, std::ignore) = end;
  });
  std::string clientGot;
  std::thread client(
      [&] { clientGot = runClient(acceptor.local_endpoint().port(), request, answer.size()); });
  io.run();
  client.join();

  EXPECT_FALSE(handshakeError) << handshakeError.message();
  EXPECT_TRUE(received == request) << "server received " << received.size() << " bytes";
  EXPECT_FALSE(writeError) << writeError.message();
  EXPECT_TRUE(clientGot == answer) << "client received " << clientGot.size() << " bytes";
  EXPECT_EQ(endError, asio::error::eof) << endError.message();
}

// The keep-alive wait: nothing to read yet is would_block; the wait for readiness ends when
// the client's next message arrives (sent after a pause), which is then read whole without
// waiting; after the client's close_notify it ends again, and the read reports eof.
TEST(TLSStream, WaitsForArrivalWithoutABufferThenReadsWhatArrived) {
  asio::ssl::context tls = serverContext();
  const std::string message = "GET /v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n";

  asio::io_context io;
  Acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  boost::system::error_code handshakeError, beforeError, firstWait, firstRead, endWait, endRead;
  std::string received;
  spawnServer(acceptor, tls, handshakeError, [&](TLSStream& stream) -> Task<void> {
    char buf[4096];
    stream.readArrived(asio::buffer(buf), beforeError);
    const auto first = co_await stream.asyncWaitReadable(kNothrow);
    std::tie(firstWait) = first;
    const std::size_t n = stream.readArrived(asio::buffer(buf), firstRead);
    received.assign(buf, n);
    const auto end = co_await stream.asyncWaitReadable(kNothrow);
    std::tie(endWait) = end;
    stream.readArrived(asio::buffer(buf), endRead);
  });
  std::thread client([&] {
    runClientSession(acceptor.local_endpoint().port(), [&](SSL* ssl) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      SSL_write(ssl, message.data(), static_cast<int>(message.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      SSL_shutdown(ssl);
    });
  });
  io.run();
  client.join();

  EXPECT_FALSE(handshakeError) << handshakeError.message();
  EXPECT_EQ(beforeError, asio::error::would_block) << beforeError.message();
  EXPECT_FALSE(firstWait) << firstWait.message();
  EXPECT_FALSE(firstRead) << firstRead.message();
  EXPECT_EQ(received, message);
  EXPECT_FALSE(endWait) << endWait.message();
  EXPECT_EQ(endRead, asio::error::eof) << endRead.message();
}

}  // namespace
}  // namespace ingress
