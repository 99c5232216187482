#include "api/tls_identity.h"

#include <gtest/gtest.h>

#include "pki.h"

namespace ingress {
namespace {

using testpki::KeyFormat;
using testpki::KeyKind;

TEST(TlsIdentity, LoadsEveryKeyFormAndTheWholeChain) {
  const auto root = testpki::selfSigned({.commonName = "root", .isCA = true});
  const auto mid = testpki::issue(root, {.commonName = "mid", .isCA = true});
  struct Case {
    KeyKind kind;
    KeyFormat format;
    const char* label;
  };
  for (const Case& c : {Case{KeyKind::EC, KeyFormat::PKCS8, "-----BEGIN PRIVATE KEY-----"},
                        Case{KeyKind::EC, KeyFormat::Traditional, "-----BEGIN EC PRIVATE KEY-----"},
                        Case{KeyKind::RSA, KeyFormat::Traditional, "-----BEGIN RSA PRIVATE KEY-----"}}) {
    SCOPED_TRACE(c.label);
    const auto leaf = testpki::issue(mid, {.commonName = "node", .keyKind = c.kind, .keyFormat = c.format});
    ASSERT_NE(leaf.keyPEM.find(c.label), std::string::npos);
    auto id = loadTlsIdentity(leaf.certPEM + mid.certPEM, leaf.keyPEM);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->chain.size(), 2u);
  }
}

TEST(TlsIdentity, RefusesWithAReasonAndNoKeyMaterial) {
  const auto a = testpki::selfSigned({.commonName = "a"});
  const auto b = testpki::selfSigned({.commonName = "b"});
  std::string corrupt = a.certPEM;
  corrupt.replace(corrupt.find('\n') + 5, 8, "AAAAAAAA");
  struct Case {
    std::string cert, key, message;
  };
  for (const Case& c : {Case{"", a.keyPEM, "no CERTIFICATE block in the certificate PEM"},
                        Case{a.certPEM, "", "no PRIVATE KEY block in the key PEM"},
                        Case{a.certPEM, a.certPEM, "no PRIVATE KEY block in the key PEM"},
                        Case{a.certPEM, b.keyPEM, "private key does not match the certificate's public key"},
                        Case{b.certPEM + a.certPEM, a.keyPEM, "private key does not match the certificate's public key"}}) {
    auto id = loadTlsIdentity(c.cert, c.key);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.message);
  }
  auto bad = loadTlsIdentity(corrupt, a.keyPEM);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse certificate 1: ")) << bad.error().message();
}

}  // namespace
}  // namespace ingress
