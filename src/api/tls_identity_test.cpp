#include "api/tls_identity.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "pki.h"

namespace ingress {
namespace {

using testpki::KeyFormat;
using testpki::KeyKind;

TEST(TLSIdentity, LoadsEveryKeyFormAndTheWholeChain) {
  const auto root = testpki::selfSigned({.commonName = "root", .isCA = true});
  const auto mid = testpki::issue(root, {.commonName = "mid", .isCA = true});
  struct Case {
    KeyKind kind;
    KeyFormat format;
    const char* label;
  };
  for (const Case& c :
       {Case{KeyKind::kEC, KeyFormat::kPKCS8, "-----BEGIN PRIVATE KEY-----"},
        Case{KeyKind::kEC, KeyFormat::kTraditional, "-----BEGIN EC PRIVATE KEY-----"},
        Case{KeyKind::kRSA, KeyFormat::kTraditional, "-----BEGIN RSA PRIVATE KEY-----"}}) {
    SCOPED_TRACE(c.label);
    const auto leaf =
        testpki::issue(mid, {.commonName = "node", .keyKind = c.kind, .keyFormat = c.format});
    ASSERT_NE(leaf.keyPEM.find(c.label), std::string::npos);
    auto id = loadTLSIdentity(leaf.certPEM + mid.certPEM, leaf.keyPEM);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->chain.size(), 2u);
  }
}

TEST(TLSIdentity, RefusesWithAReasonAndNoKeyMaterial) {
  const auto a = testpki::selfSigned({.commonName = "a"});
  const auto b = testpki::selfSigned({.commonName = "b"});
  std::string corrupt = a.certPEM;
  corrupt.replace(corrupt.find('\n') + 5, 8, "AAAAAAAA");
  struct Case {
    std::string cert, key, message;
  };
  for (const Case& c :
       {Case{"", a.keyPEM, "no CERTIFICATE block in the certificate PEM"},
        Case{a.certPEM, "", "no PRIVATE KEY block in the key PEM"},
        Case{a.certPEM, a.certPEM, "no PRIVATE KEY block in the key PEM"},
        Case{a.certPEM, b.keyPEM, "private key does not match the certificate's public key"},
        Case{b.certPEM + a.certPEM, a.keyPEM,
             "private key does not match the certificate's public key"}}) {
    auto id = loadTLSIdentity(c.cert, c.key);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.message);
  }
  // An encrypted key is refused without asking anyone for a passphrase.
  BIO* in = BIO_new_mem_buf(a.keyPEM.data(), static_cast<int>(a.keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  char pass[] = "pass";
  PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_128_cbc(), pass, 4, nullptr, nullptr);
  char* data = nullptr;
  const std::string encrypted(data, static_cast<std::size_t>(BIO_get_mem_data(out, &data)));
  BIO_free(in);
  BIO_free(out);
  EVP_PKEY_free(key);
  ASSERT_NE(encrypted.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  auto locked = loadTLSIdentity(a.certPEM, encrypted);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().message().starts_with("parse private key: "))
      << locked.error().message();

  auto bad = loadTLSIdentity(corrupt, a.keyPEM);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse certificate 1: ")) << bad.error().message();
}

}  // namespace
}  // namespace ingress
