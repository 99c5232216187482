// Oversized requests and broken connections: each gets its bounded answer or is dropped,
// and the daemon keeps serving with nothing left open.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress.h"

namespace ingress::test {
namespace {

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<Daemon>(panel_);
    ASSERT_TRUE(daemon_->waitListening()) << daemon_->log();
    idle_ = idleDescriptors(*daemon_, panel_.token());
  }

  // After each fault: the daemon answers and holds no more descriptors than at idle.
  void expectStillServing() {
    EXPECT_TRUE(healthy(daemon_->port(), panel_.token()));
    EXPECT_EQ(settleDescriptors(daemon_->process().pid(), idle_), idle_);
  }

  std::string head(const std::string& requestLine, const std::string& more = "") const {
    return requestLine + "\r\nHost: x\r\nAuthorization: Bearer " + panel_.token() + "\r\n" + more +
           "\r\n";
  }

  DevPanel panel_;
  std::unique_ptr<Daemon> daemon_;
  int idle_ = 0;
};

// Beyond a limit of the request header, the one plain-text refusal and the connection closes.
TEST_F(HostileInput, OversizedHeadersAreRefused) {
  std::string fields;
  for (int i = 0; fields.size() <= 32 * 1024; ++i) {
    fields += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  }
  struct Case {
    std::string name;
    std::string request;
    int status;  // 0: answered by the route
    std::string body;
  };
  const std::vector<Case> cases{
      {"target of 8 KiB",
       head("GET /v1/" + std::string(8 * 1024 - 4, 'a') + " HTTP/1.1", "Connection: close\r\n"), 0,
       std::string(kNotFound)},
      {"target beyond 8 KiB", head("GET /" + std::string(8 * 1024, 'a') + " HTTP/1.1"), 414,
       "414 URI Too Long\n"},
      {"target of a megabyte, without the token",
       "GET //" + std::string(1 << 20, '\xff') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414,
       "414 URI Too Long\n"},
      {"header block beyond 32 KiB", head("GET /v1/health HTTP/1.1", fields), 431,
       "431 Request Header Fields Too Large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSClient client(daemon_->port());
    std::size_t sent = 0;
    const std::string received = client.pushWhileReading(c.request, 0, "", &sent);
    std::size_t used = 0;
    auto r = parseAnswer(received, &used);
    ASSERT_TRUE(r.has_value()) << received;
    EXPECT_EQ(used, received.size()) << "more than one answer";
    EXPECT_EQ(r->body, c.body);
    if (c.status == 0) continue;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("Connection"), "close");
  }
  expectStillServing();
}

// Only "chunked" alone frames a body by chunks; any other Transfer-Encoding is refused and
// the connection closed, so the bytes behind the header are never read as another request.
TEST_F(HostileInput, TransferEncodingOtherThanChunkedAloneIsRefused) {
  const std::string smuggled = "5\r\nhello\r\n0\r\n\r\n" + head("GET /v1/health HTTP/1.1");
  for (const std::string fields : {
           "Transfer-Encoding: chunked, identity\r\n",
           "Transfer-Encoding: identity\r\n",
           "Transfer-Encoding: gzip, chunked\r\n",
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
           "Transfer-Encoding: chunked\r\nContent-Length: 24\r\n",
       }) {
    SCOPED_TRACE(fields);
    TLSClient client(daemon_->port());
    ASSERT_TRUE(client.send(head("POST /v1/health HTTP/1.1", fields) + smuggled));
    std::string received;
    EXPECT_TRUE(client.readUntilClosed(&received));
    std::size_t used = 0;
    auto r = parseAnswer(received, &used);
    ASSERT_TRUE(r.has_value()) << received;
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "400 Bad Request\n");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(used, received.size()) << "the bytes behind the header were read as a request";
  }
  {
    // "chunked" alone: the body is read by its chunks and the next request follows.
    TLSClient client(daemon_->port());
    ASSERT_TRUE(
        client.send(head("POST /v1/health HTTP/1.1", "Transfer-Encoding: chunked\r\n") + smuggled));
    for (int i = 0; i < 2; ++i) {
      auto r = client.receive();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->body, kHealth);
    }
  }
  expectStillServing();
}

TEST_F(HostileInput, BodyOf50MBIsReadTo1MiBAndAnsweredWhole) {
  // White space and then a site payload: read whole, the body would configure a site; read
  // to 1 MiB, it holds no app_id.
  constexpr std::size_t kBody = 50 * 1000 * 1000;
  const std::string payload =
      R"({"app_id":"big","domain":"big.example.com","compute_private_ip":"10.0.0.7","local_port":80})";
  const long peakBefore = peakMemoryKiB(daemon_->process().pid());

  TLSClient client(daemon_->port());
  std::size_t sent = 0;
  const std::string received =
      client.pushWhileReading(head("POST /v1/ingress/configure HTTP/1.1",
                                   "Content-Length: " + std::to_string(kBody) + "\r\n"),
                              kBody - payload.size(), payload, &sent);
  std::size_t used = 0;
  auto r = parseAnswer(received, &used);
  ASSERT_TRUE(r.has_value()) << received.size() << " bytes received: " << received;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->body, failedWithMessage("Sevlo sync requires app_id"));
  EXPECT_EQ(used, received.size());
  EXPECT_FALSE(pathExists(daemon_->configDir() + "/big.conf"));

  // Bounded: far below the body's size, whatever the allocator keeps.
  const long growthKiB = peakMemoryKiB(daemon_->process().pid()) - peakBefore;
  EXPECT_LT(growthKiB, 16 * 1024) << "peak memory grew by " << growthKiB << " KiB";
  expectStillServing();
}

// Reads until the daemon closes: one whole 200 answer and nothing after it, then an orderly
// close.
void expectOneWholeAnswerThenClose(TLSClient& client) {
  std::string received;
  EXPECT_TRUE(client.readUntilClosed(&received)) << received;
  std::size_t used = 0;
  auto r = parseAnswer(received, &used);
  ASSERT_TRUE(r.has_value()) << received;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(used, received.size());
}

// A request that asks to close, with more bytes behind it than one read takes: the answer
// arrives whole and the close is orderly, because the daemon drains what it left unread
// instead of closing onto it (which would reset the connection under the answer).
TEST_F(HostileInput, ClosingRequestWithBytesBehindItIsAnsweredWhole) {
  TLSClient client(daemon_->port());
  ASSERT_TRUE(client.send(head("GET /v1/health HTTP/1.1", "Connection: close\r\n") +
                          std::string(256 * 1024, 'x')));
  expectOneWholeAnswerThenClose(client);
  expectStillServing();
}

// A client that ends its stream right behind a closing request, with or without more bytes
// between (a few, or more than the daemon drops without waiting), still reads the whole
// answer and an orderly close: what the daemon finds behind the request is read, never left
// for the kernel to reset the connection over.
TEST_F(HostileInput, ClientEndingItsStreamBehindAClosingRequestGetsTheWholeAnswer) {
  for (std::size_t tail : {std::size_t{0}, std::size_t{1000}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(tail);
    TLSClient client(daemon_->port());
    ASSERT_TRUE(client.sendAndEnd(head("GET /v1/health HTTP/1.1", "Connection: close\r\n") +
                                  std::string(tail, 'x')));
    expectOneWholeAnswerThenClose(client);
  }
  expectStillServing();
}

// Resident memory of `pid` (VmRSS, KiB), after resetting its peak (VmHWM) to that figure so
// that the peak then shows the growth from here.
long residentKiBWithPeakReset(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Hostile senders, eight connections at a time: whatever they send, the daemon holds a
// bounded amount for them (each connection's buffer, header fields, chunk framing), answers
// or closes, and serves the panel meanwhile.
TEST_F(HostileInput, FloodsOfSmallPiecesHoldBoundedMemory) {
  constexpr int kConnections = 8;
  constexpr std::size_t kFlood = 16 << 20;  // sent per connection, unless the daemon stops it
  constexpr long kBoundKiB = 24 * 1024;     // for all eight; the target is 8 MiB
  std::string manyFields;
  for (int i = 0; i < 200'000; ++i) manyFields += "a:b\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string anonymous = "POST /v1/ingress/configure HTTP/1.1\r\nHost: x\r\n";

  struct Case {
    std::string name;
    std::string head;  // then kFlood spaces, or `filler` of them
    int status;        // of the one answer
    std::size_t filler = kFlood;
  };
  const std::vector<Case> cases{
      {"chunk-size line without end, no token", anonymous + chunked + "\r\n1;", 401},
      {"chunk-size line without end, with token", head("POST /v1/health HTTP/1.1", chunked) + "1;",
       200},
      {"trailer block without end, with token", head("POST /v1/health HTTP/1.1", chunked) + "0\r\n",
       200},
      {"200 000 header fields, then a body without end",
       anonymous + manyFields + "Content-Length: 1000000\r\n\r\n", 431, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = daemon_->process().pid();
    const long before = residentKiBWithPeakReset(pid);
    std::vector<std::unique_ptr<TLSClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<TLSClient>(daemon_->port(), TLSOptions{.timeout = 10s}));
      ASSERT_TRUE(clients.back()->connected()) << clients.back()->failure();
    }
    std::vector<std::string> received(kConnections);
    std::vector<std::thread> senders;
    for (int i = 0; i < kConnections; ++i) {
      senders.emplace_back([&, i] {
        std::size_t sent = 0;
        received[i] = clients[i]->pushWhileReading(c.head, c.filler, "", &sent);
      });
    }
    EXPECT_TRUE(healthy(daemon_->port(), panel_.token())) << "the panel waits on the flood";
    for (auto& t : senders) t.join();
    const long growthKiB = peakMemoryKiB(pid) - before;
    std::cout << c.name << ": peak resident memory grew by " << growthKiB << " KiB\n";
    EXPECT_LT(growthKiB, kBoundKiB) << "peak resident memory grew by " << growthKiB << " KiB";
    for (const std::string& bytes : received) {
      auto r = parseAnswer(bytes);
      if (!r) {
        ADD_FAILURE() << "no answer; " << bytes.size() << " bytes received: " << bytes;
        continue;
      }
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->header("Connection"), "close");
    }
    clients.clear();
    expectStillServing();
  }
}

// A guest's request answered before its route's handler (refused at the gate, redirected, a
// bad escape) gets its answer as soon as its header is complete: its body is neither read nor
// waited for, no "100 Continue" is sent, and the connection closes after the answer, whatever
// followed.
TEST_F(HostileInput, AnswersBeforeTheHandlerComeBeforeTheBodyAndClose) {
  struct Answer {
    std::string name;
    std::string line;
    int status;
    std::string body;
  };
  const std::vector<Answer> answers{
      {"refused", "POST /v1/ingress/configure HTTP/1.1\r\nHost: x\r\n", 401,
       std::string(kUnauthorized)},
      {"redirected", "POST //v1/ingress/configure HTTP/1.1\r\nHost: x\r\n", 301, ""},
      {"bad escape", "POST /v1/%zz HTTP/1.1\r\nHost: x\r\n", 400, "400 Bad Request\n"},
  };
  struct Body {
    std::string name;
    std::string rest;  // after the request line
  };
  const std::vector<Body> bodies{
      {"a large declared body", "Content-Length: 50000000\r\n\r\n"},
      {"a chunked body", "Transfer-Encoding: chunked\r\n\r\n"},
      {"a body it waits to send", "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n"},
      {"a body sent with the header", "Content-Length: 2\r\n\r\n{}"},
      {"no body", "\r\n"},
      {"a request with the token behind it", "\r\n" + head("GET /v1/health HTTP/1.1")},
  };
  for (const Answer& a : answers) {
    for (const Body& b : bodies) {
      SCOPED_TRACE(a.name + ", " + b.name);
      TLSClient client(daemon_->port());
      ASSERT_TRUE(client.send(a.line + b.rest));
      auto r = client.receive();
      ASSERT_TRUE(r.has_value()) << "no answer before the body";
      EXPECT_EQ(r->status, a.status);
      EXPECT_EQ(r->body, a.body);
      EXPECT_EQ(r->header("Connection"), "close");
      std::string rest;
      EXPECT_TRUE(client.readUntilClosed(&rest));
      EXPECT_EQ(rest, "");
    }
  }
  expectStillServing();
}

// A connection that has shown the token keeps its course after an answer decided before the
// handler: the body is read (and dropped) and the connection stays open for the next request.
TEST_F(HostileInput, TrustedConnectionStaysOpenAfterARedirect) {
  TLSClient client(daemon_->port());
  ASSERT_TRUE(client.send(head("GET /v1/health HTTP/1.1")));
  ASSERT_TRUE(client.receive().has_value());
  ASSERT_TRUE(client.send("POST //v1/health HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
  auto redirect = client.receive();
  ASSERT_TRUE(redirect.has_value());
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->header("Location"), "/v1/health");
  EXPECT_FALSE(redirect->header("Connection").has_value());
  ASSERT_TRUE(client.send(head("GET /v1/health HTTP/1.1")));
  auto health = client.receive();
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->body, kHealth);
}

// Bodies past the gate take their room from one budget that every connection shares (64 MiB;
// the first 16 KiB of each body are its connection's own): a request whose body finds no room
// is answered 503 at once and its connection closes, while a request with a small body gets
// through and those admitted are answered once their bodies arrive.
TEST_F(HostileInput, BodiesBeyondTheSharedBudgetAreRefusedAndSmallOnesGetThrough) {
  constexpr std::size_t kBody = 1 << 20;
  constexpr int kAdmitted = (64 << 20) / (kBody - 16 * 1024);  // 65
  constexpr int kConnections = kAdmitted + 15;
  std::vector<std::unique_ptr<TLSClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<TLSClient>(daemon_->port(), TLSOptions{.timeout = 60s}));
    ASSERT_TRUE(clients.back()->connected()) << clients.back()->failure();
    ASSERT_TRUE(clients.back()->send(
        head("POST /v1/health HTTP/1.1", "Content-Length: " + std::to_string(kBody) + "\r\n")));
  }
  // The refused ones are answered without waiting for their bodies.
  std::vector<bool> refused(kConnections, false);
  int refusals = 0;
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       refusals < kConnections - kAdmitted && std::chrono::steady_clock::now() < end;) {
    for (int i = 0; i < kConnections; ++i) {
      if (refused[i] || !clients[i]->readable(10ms)) continue;
      auto r = clients[i]->receive();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 503);
      EXPECT_EQ(r->body, "503 Service Unavailable: the memory for request bodies is in use\n");
      EXPECT_EQ(r->header("Connection"), "close");
      refused[i] = true;
      ++refusals;
    }
  }
  EXPECT_EQ(refusals, kConnections - kAdmitted);
  // The panel's requests carry small bodies: they get through while the budget is spent.
  auto small = request(daemon_->port(), "POST", "/v1/health", panel_.token(), "{}");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->body, kHealth);
  const std::string body(kBody, ' ');
  for (int i = 0; i < kConnections; ++i) {
    if (refused[i]) continue;
    ASSERT_TRUE(clients[i]->send(body));
    auto r = clients[i]->receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, kHealth);
  }
  clients.clear();
  expectStillServing();
}

// Reads from a plain TCP connection until the daemon closes it (or 60 s pass).
std::string readToClose(int fd) {
  const timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  return got;
}

void resetOnClose(int fd) {
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

TEST_F(HostileInput, BrokenConnections) {
  std::mt19937 random(7);
  std::string garbage(64 * 1024, '\0');
  for (char& c : garbage) c = static_cast<char>(random());
  const std::string hello = clientHello();
  ASSERT_GT(hello.size(), 100u);

  struct Case {
    std::string name;
    std::function<void(int fd)> act;  // on a fresh TCP connection, closed afterwards
  };
  const std::vector<Case> cases{
      {"TCP garbage",
       [&](int fd) {
         (void)::write(fd, garbage.data(), garbage.size());
         EXPECT_FALSE(readToClose(fd).starts_with("HTTP/"));
       }},
      {"plain HTTP to the TLS port",
       [&](int fd) {
         const std::string plain = head("GET /v1/health HTTP/1.1");
         (void)::write(fd, plain.data(), plain.size());
         EXPECT_FALSE(readToClose(fd).starts_with("HTTP/"));
       }},
      {"handshake abandoned halfway",
       [&](int fd) { (void)::write(fd, hello.data(), hello.size() / 2); }},
      {"handshake reset after the hello",
       [&](int fd) {
         (void)::write(fd, hello.data(), hello.size());
         resetOnClose(fd);
       }},
      {"connection reset before a byte", [&](int fd) { resetOnClose(fd); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectTCP(daemon_->port());
    ASSERT_GE(fd, 0);
    c.act(fd);
    ::close(fd);
    expectStillServing();
  }
}

}  // namespace
}  // namespace ingress::test
