// The node API as the panel meets it: the token check, health, the catch-all, the router's
// redirects and the TLS settings, byte for byte.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/answers.h"
#include "support/e2e.h"

namespace ingress::test {
namespace {

// Sends hand-written HTTP requests to a running daemon over TLS and compares status, headers and
// body with fixed answers. One panel and one daemon, started before the first test and removed
// after the last, serve the whole suite, so a test that stopped or altered the daemon would
// disturb the others. Single requests go through exchange, which opens a fresh connection each
// time; the keep-alive and TLS tests drive a client directly because they need several requests on
// one connection or their own handshake settings.
class NodeAPI : public ::testing::Test {
 protected:
  // The daemon is built from the panel, so the panel comes first here and is deleted last in the
  // teardown.
  static void SetUpTestSuite() {
    panel_ = new DevPanel();
    daemon_ = new Daemon(*panel_);
    ASSERT_TRUE(daemon_->waitListening()) << daemon_->log();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete panel_;
  }

  // Sends one raw request (the token, when asked for, in place of TOKEN) and reads the answer.
  static HTTPResult exchange(std::string raw) {
    // Only the first TOKEN is replaced, and 5 is the length of that word. Text around it stays, so
    // "Bearer TOKENx" becomes the real token with an x appended; a request without the word goes
    // out unchanged.
    if (auto at = raw.find("TOKEN"); at != std::string::npos) raw.replace(at, 5, panel_->token());
    TLSClient client(daemon_->port());
    EXPECT_TRUE(client.connected()) << client.failure();
    EXPECT_TRUE(client.send(raw));
    auto r = client.receive();
    EXPECT_TRUE(r.has_value());
    // A missing answer becomes a default result, so the caller's comparisons still run instead of
    // reading an empty optional.
    return r.value_or(HTTPResult{});
  }

  static DevPanel* panel_;
  static Daemon* daemon_;
};
DevPanel* NodeAPI::panel_ = nullptr;
Daemon* NodeAPI::daemon_ = nullptr;

TEST_F(NodeAPI, AnswersByteForByte) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  // This closes the header block with its blank line, so anything appended after it is body, as
  // the two bytes "{}" of the POST case are.
  const std::string end = "Host: x\r\nConnection: close\r\n\r\n";
  // The cases pin an order: an unknown path gives 401 without the token and 404 with it, so the
  // token check comes before the catch-all. Blanks around the header value are ignored, but a
  // second space inside it is not, and of two Authorization headers the first decides.
  const std::vector<Case> cases{
      {"health", "GET /v1/health HTTP/1.1\r\nAuthorization: Bearer TOKEN\r\n" + end, 200, kHealth},
      {"health by POST",
       "POST /v1/health HTTP/1.1\r\nAuthorization: Bearer TOKEN\r\nContent-Length: 2\r\n" + end +
           "{}",
       200, kHealth},
      {"health with surrounding blanks",
       "GET /v1/health HTTP/1.1\r\nAuthorization:   Bearer TOKEN  \r\n" + end, 200, kHealth},
      {"no token", "GET /v1/health HTTP/1.1\r\n" + end, 401, std::string(kUnauthorized)},
      {"lower-case scheme", "GET /v1/health HTTP/1.1\r\nAuthorization: bearer TOKEN\r\n" + end, 401,
       std::string(kUnauthorized)},
      {"two spaces", "GET /v1/health HTTP/1.1\r\nAuthorization: Bearer  TOKEN\r\n" + end, 401,
       std::string(kUnauthorized)},
      {"one character more", "GET /v1/health HTTP/1.1\r\nAuthorization: Bearer TOKENx\r\n" + end,
       401, std::string(kUnauthorized)},
      {"first of two headers right",
       "GET /v1/health HTTP/1.1\r\nAuthorization: Bearer TOKEN\r\nAuthorization: Bearer nope\r\n" +
           end,
       200, kHealth},
      {"only second header right",
       "GET /v1/health HTTP/1.1\r\nAuthorization: Bearer nope\r\nAuthorization: Bearer TOKEN\r\n" +
           end,
       401, std::string(kUnauthorized)},
      {"unknown path without token", "GET /nowhere HTTP/1.1\r\n" + end, 401,
       std::string(kUnauthorized)},
      {"unknown path", "GET /nowhere HTTP/1.1\r\nAuthorization: Bearer TOKEN\r\n" + end, 404,
       std::string(kNotFound)},
      {"health with trailing slash",
       "GET /v1/health/ HTTP/1.1\r\nAuthorization: Bearer TOKEN\r\n" + end, 404,
       std::string(kNotFound)},
      {"any method reaches the catch-all",
       "DELETE / HTTP/1.1\r\nAuthorization: Bearer TOKEN\r\n" + end, 404, std::string(kNotFound)},
      {"absolute-form target",
       "GET https://localhost/v1/health HTTP/1.1\r\nAuthorization: Bearer TOKEN\r\n" + end, 200,
       kHealth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HTTPResult r = exchange(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.header("WWW-Authenticate").has_value());
  }
}

// No request here carries a token, so a 301 instead of a 401 shows that the redirect comes first.
TEST_F(NodeAPI, RouterRedirectsBeforeTheTokenCheck) {
  struct Case {
    std::string target;
    std::string location;
  };
  // Paths are cleaned and the query is kept. In the "/a%0d%0a..." case the ".." removes the
  // segment with the encoded line break, leaving "/b"; in the last case that segment survives and
  // must come back encoded, as %0D%0A.
  for (const Case& c :
       {Case{"/v1/tasks", "/v1/tasks/"}, Case{"/v1/tasks?x=1", "/v1/tasks/?x=1"},
        Case{"/v1//health", "/v1/health"}, Case{"/v1/./health?a=b&c", "/v1/health?a=b&c"},
        Case{"/v1/x/../health", "/v1/health"}, Case{"/v1/tasks//x/", "/v1/tasks/x/"},
        Case{"/a%0d%0aSet-Cookie:%20x/..//b", "/b"}, Case{"//%0d%0aX:%20y", "/%0D%0AX:%20y"}}) {
    SCOPED_TRACE(c.target);
    const HTTPResult r =
        exchange("GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), c.location);
    // Either header would appear if a decoded line break reached Location raw.
    EXPECT_FALSE(r.header("Set-Cookie").has_value());
    EXPECT_FALSE(r.header("X").has_value());
  }
}

TEST_F(NodeAPI, MalformedRequestsGetBadRequest) {
  // These carry no token either, so the 400 precedes the token check.
  for (const std::string raw : {"GET /v1/%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                                "GET * HTTP/1.1\r\nHost: x\r\n\r\n", "NOT HTTP AT ALL\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(exchange(raw).status, 400);
  }
  // The daemon keeps serving.
  EXPECT_EQ(
      exchange("GET /v1/health HTTP/1.1\r\nAuthorization: Bearer TOKEN\r\nHost: x\r\n\r\n").status,
      200);
}

TEST_F(NodeAPI, KeepAliveServesSeveralRequestsOnOneConnection) {
  TLSClient client(daemon_->port());
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send("GET /v1/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                            panel_->token() + "\r\n\r\n"));
    auto r = client.receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, kHealth);
  }
  // HEAD: the same headers, no body.
  ASSERT_TRUE(client.send("HEAD /v1/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                          panel_->token() + "\r\nConnection: close\r\n\r\n"));
  std::string rest;
  EXPECT_TRUE(client.readUntilClosed(&rest));
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest;
  // The length announced is that of the GET body, although no body follows.
  EXPECT_NE(rest.find("Content-Length: " + std::to_string(kHealth.size()) + "\r\n"),
            std::string::npos);
  EXPECT_TRUE(rest.ends_with("\r\n\r\n")) << rest;
}

TEST_F(NodeAPI, TLSOneDotOneIsRefusedAndTheChainIsSent) {
  // Equal minimum and maximum pin the client to one version, so it cannot negotiate a newer one.
  TLSClient old(daemon_->port(), {.minVersion = TLS1_1_VERSION, .maxVersion = TLS1_1_VERSION});
  EXPECT_FALSE(old.connected());
  TLSClient tls12(
      daemon_->port(),
      {.minVersion = TLS1_2_VERSION, .maxVersion = TLS1_2_VERSION, .caFile = panel_->caFile()});
  EXPECT_TRUE(tls12.connected()) << tls12.failure();
  // Verified against the root alone, so the intermediate came in the handshake.
  TLSClient tls13(daemon_->port(), {.caFile = panel_->caFile()});
  ASSERT_TRUE(tls13.connected()) << tls13.failure();
  EXPECT_EQ(tls13.peerChainLength(), 2);
}

}  // namespace
}  // namespace ingress::test
