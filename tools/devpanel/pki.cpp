/*
 * Builds X.509 certificates with OpenSSL and returns each one with its new private key as PEM
 * text. Both public entry points end in build(), which makes the key, fills in the certificate,
 * adds extensions and signs last. selfSigned() passes no issuer, while issue() first parses the
 * issuer's PEM back into OpenSSL objects. No state is kept between calls, so an Issued value is
 * all that is needed to sign further certificates. Failures caught by check() surface as
 * std::runtime_error.
 */
#include "pki.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace ingress::testpki {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("pki: ") + what);
}

KeyPtr newKey(KeyKind kind, unsigned rsaBits) {
  KeyPtr key(kind == KeyKind::kEC ? EVP_EC_gen("P-256") : EVP_RSA_gen(rsaBits));
  check(key != nullptr, "generate key");
  return key;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, which has no terminating NUL, so the text is
  // copied by length while the BIO is still alive.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string keyPEM(EVP_PKEY* key, KeyFormat format) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher and passphrase arguments leave the key unencrypted in both formats.
  const int ok =
      format == KeyFormat::kPKCS8
          ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
          : PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                 nullptr);
  check(ok == 1, "write key");
  return bioText(bio.get());
}

std::string certPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  return bioText(bio.get());
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  // The context gives OpenSSL both certificates: "hash" is computed from the subject's public key,
  // and "keyid" is taken from the issuer's certificate.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "make extension");
  // X509_add_ext stores a copy, so ext still frees its own object; -1 appends at the end.
  check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

Issued build(const Subject& subject, X509* issuerCert, EVP_PKEY* issuerKey) {
  KeyPtr key = newKey(subject.keyKind, subject.rsaBits);
  CertPtr cert(X509_new());
  check(cert != nullptr, "new certificate");
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer within 16 bytes: a first byte of 0xff becomes 0x7f
  // and needs no leading zero.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past tolerates peers whose clocks run slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * subject.validDays);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(subject.commonName.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be filled in before
  // being copied here.
  X509* issuer = issuerCert != nullptr ? issuerCert : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));

  addExtension(cert.get(), issuer, NID_basic_constraints,
               subject.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(
      cert.get(), issuer, NID_key_usage,
      subject.isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  addExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  if (issuerCert != nullptr)
    addExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
  if (!subject.isCA) addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth,clientAuth");
  std::string san;
  for (const auto& dns : subject.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : subject.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) addExtension(cert.get(), issuer, NID_subject_alt_name, san);

  // The signature covers all the fields and extensions above, so any change to them must come
  // before this call.
  check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key.get(), EVP_sha256()) > 0,
        "sign certificate");
  return Issued{certPEM(cert.get()), keyPEM(key.get(), subject.keyFormat)};
}

}  // namespace

Issued selfSigned(const Subject& subject) { return build(subject, nullptr, nullptr); }

Issued issue(const Issued& issuer, const Subject& subject) {
  // The memory BIO reads the string in place without copying, so issuer must stay unchanged while
  // it is parsed.
  BioPtr certBio(BIO_new_mem_buf(issuer.certPEM.data(), static_cast<int>(issuer.certPEM.size())));
  CertPtr issuerCert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  check(issuerCert != nullptr, "read issuer certificate");
  BioPtr keyBio(BIO_new_mem_buf(issuer.keyPEM.data(), static_cast<int>(issuer.keyPEM.size())));
  KeyPtr issuerKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  check(issuerKey != nullptr, "read issuer key");
  return build(subject, issuerCert.get(), issuerKey.get());
}

}  // namespace ingress::testpki
