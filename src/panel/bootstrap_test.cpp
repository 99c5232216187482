/*
 * Checks how the panel's bootstrap answer is decoded and how URLs and loopback hosts are read
 * before a request may go out. The decoding cases hand JSON text straight to decodeNodeBootstrap,
 * so no panel is contacted. The origin test opens a real HTTPClient, which needs libcurl on the
 * machine but sends nothing.
 */
#include "panel/bootstrap.h"

#include <gtest/gtest.h>

#include "panel/http_client.h"

namespace ingress {
namespace {

TEST(Bootstrap, URLQueryEscapeReplacesFiveBytesOnce) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A percent sign passes through, so input that already holds %20 keeps it and only the raw space
  // changes: "%20 " becomes "%20%20".
  for (const Case& c : {Case{"0.3.11", "0.3.11"}, Case{"1.0 beta+2", "1.0%20beta%2B2"},
                        Case{"50%", "50%"}, Case{"a#b&c?d", "a%23b%26c%3Fd"},
                        Case{"=/\xc3\xa9", "=/\xc3\xa9"}, Case{"%20 ", "%20%20"}}) {
    EXPECT_EQ(urlQueryEscape(c.in), c.out) << c.in;
  }
}

// Members without the enclosing braces or a port, so that a test can put its own members in front.
constexpr const char* kComplete =
    R"("node_api_token":"tok","ca_cert_pem":"ca","cert_pem":"cert","key_pem":"key")";

TEST(Bootstrap, DecodesTheWrappedRecord) {
  // NODE_TYPE in capitals still fills nodeType, and the unknown members "other" and "extra" are
  // ignored rather than refused.
  auto b = decodeNodeBootstrap(
      std::string(
          R"({"other":1,"bootstrap":{"node_id":"n","NODE_TYPE":"ingress","api_port":8443,)") +
      kComplete + R"(,"extra":[1]}})");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->nodeID, "n");
  EXPECT_EQ(b->nodeType, "ingress");
  EXPECT_EQ(b->apiPort, 8443);
  EXPECT_EQ(b->nodeAPIToken, "tok");
  EXPECT_EQ(b->caCertPEM, "ca");
  EXPECT_EQ(b->certPEM, "cert");
  EXPECT_EQ(b->keyPEM, "key");
}

TEST(Bootstrap, PortBelowOneOrAbsentBecomesDefault) {
  for (const char* port : {"", R"("api_port":null,)", R"("api_port":0,)", R"("api_port":-5,)"}) {
    auto b = decodeNodeBootstrap(std::string(R"({"bootstrap":{)") + port + kComplete + "}}");
    ASSERT_TRUE(b) << port;
    EXPECT_EQ(b->apiPort, 9443) << port;
  }
  // Only values below 1 are replaced: decoding sets no upper bound, so 70000 comes through.
  auto big =
      decodeNodeBootstrap(std::string(R"({"bootstrap":{"api_port":70000,)") + kComplete + "}}");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->apiPort, 70000);
}

TEST(Bootstrap, IncompleteMaterialIsOneMessage) {
  const std::string message =
      "panel bootstrap response did not include CA, node certificate, and API token material";
  // Missing, empty and null count alike. The last body has all four values, but outside
  // "bootstrap", where the decoder does not look.
  for (const char* body :
       {R"({"bootstrap":{"ca_cert_pem":"ca","cert_pem":"c","key_pem":"k"}})",
        R"({"bootstrap":{"node_api_token":"t","cert_pem":"c","key_pem":"k","ca_cert_pem":""}})",
        R"({"bootstrap":{"node_api_token":"t","ca_cert_pem":"ca","key_pem":"k","cert_pem":null}})",
        R"({"bootstrap":null})", R"({})", "null",
        R"({"node_api_token":"t","ca_cert_pem":"ca","cert_pem":"c","key_pem":"k"})"}) {
    auto b = decodeNodeBootstrap(body);
    ASSERT_FALSE(b) << body;
    EXPECT_EQ(b.error().message(), message) << body;
  }
}

TEST(Bootstrap, DecodeFailuresAreReported) {
  // Several of these bodies also lack the required material; the decoding error must win, because
  // it is checked first.
  for (const char* body :
       {"", "{", R"({"bootstrap":{}} trailing)", R"({"bootstrap":"x"})",
        R"({"bootstrap":{"api_port":"9443"}})", R"({"bootstrap":{"api_port":1.5}})",
        R"({"bootstrap":{"api_port":1e3}})", R"({"bootstrap":{"node_api_token":5}})", R"([])"}) {
    auto b = decodeNodeBootstrap(body);
    ASSERT_FALSE(b) << body;
    EXPECT_EQ(b.error().message().find("did not include"), std::string::npos) << body;
  }
}

TEST(HTTPClient, LoopbackHosts) {
  for (const char* host : {"localhost", "127.0.0.1", "127.1.2.3", "[::1]"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  // IPv6 needs the brackets that parseURL keeps, so a bare ::1 is not accepted.
  for (const char* host : {"128.0.0.1", "localhost.example", "[::2]", "::1", "10.0.0.1", ""}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

TEST(HTTPClient, ParsesOrigins) {
  const auto client = HTTPClient::open(std::chrono::seconds(1));
  ASSERT_TRUE(client) << client.error().message();
  auto a = client->parseURL("HTTPS://Panel.Example/x?y");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "https");
  EXPECT_EQ(a->host, "panel.example");
  EXPECT_EQ(a->port, 443);
  auto b = client->parseURL("http://[::1]:8080/");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host, "[::1]");
  EXPECT_EQ(b->port, 8080);
  EXPECT_FALSE(client->parseURL("panel.example/x"));
  EXPECT_FALSE(client->parseURL("https://a b/"));
}

}  // namespace
}  // namespace ingress
