// The node API's TLS as a client meets it: which protocol versions and cipher suites a
// handshake can agree on.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/e2e.h"

namespace ingress::test {
namespace {

TEST(TLS, OnlyForwardSecretAEADSuites) {
  struct Offer {
    const char* name;
    int maxVersion;
    std::string ciphers;  // TLS 1.2 suites (OpenSSL's names)
    std::string tls13;    // TLS 1.3 suites
    bool agrees;
  };
  // The client side allows everything its library can do, so only the server decides.
  const std::string anyLevel = ":@SECLEVEL=0";
  const std::vector<Offer> offers{
      {"TLS 1.2, CBC only", TLS1_2_VERSION,
       "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:"
       "ECDHE-RSA-AES256-SHA384:AES128-SHA:AES256-SHA256" +
           anyLevel,
       "", false},
      {"TLS 1.2, AEAD without forward secrecy", TLS1_2_VERSION,
       "AES128-GCM-SHA256:AES256-GCM-SHA384" + anyLevel, "", false},
      {"TLS 1.2, ECDHE with AES-GCM", TLS1_2_VERSION,
       "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256" + anyLevel, "", true},
      {"TLS 1.2, ECDHE with ChaCha20-Poly1305", TLS1_2_VERSION,
       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305" + anyLevel, "", true},
      {"TLS 1.3", TLS1_3_VERSION, "", "TLS_CHACHA20_POLY1305_SHA256", true},
  };
  // Both kinds of node key: the ECDSA and the RSA suites.
  for (const char* keyKind : {"ec", "rsa"}) {
    DevPanel panel({"--key-kind", keyKind});
    Daemon d(panel);
    ASSERT_TRUE(d.waitListening()) << d.log();
    for (const Offer& o : offers) {
      SCOPED_TRACE(std::string(keyKind) + " key, " + o.name);
      TLSClient c(d.port(),
                  {.maxVersion = o.maxVersion, .ciphers = o.ciphers, .tls13Suites = o.tls13});
      EXPECT_EQ(c.connected(), o.agrees) << c.failure();
      if (c.connected()) {
        // The connection serves: the agreed suite carries a request.
        ASSERT_TRUE(c.send("GET /v1/health HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                           panel.token() + "\r\n\r\n"));
        const auto answer = c.receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
      }
    }
  }
}

}  // namespace
}  // namespace ingress::test
