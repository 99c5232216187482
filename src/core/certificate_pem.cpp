/*
 * Reads certificates and keys with OpenSSL and reports failures as short fixed messages instead of
 * OpenSSL's own. PEM and DER input differ only in how the X509 object is made; factsOf then draws
 * the dates, serial number and fingerprint from it for both. The public functions that call
 * OpenSSL directly open with a ClearErrors guard, while readCertificateDates relies on the one in
 * readCertificateFacts.
 */
#include "core/certificate_pem.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "core/digest.h"
#include "core/openssl_handles.h"

namespace ingress {
namespace {

// The thread's OpenSSL error queue is left empty: TLS connections on the same thread read it.
struct ClearErrors {
  // Running in a destructor covers the early failure returns as well as success.
  ~ClearErrors() { ERR_clear_error(); }
};

// Seconds since the epoch of an ASN.1 time.
bool epochSeconds(const ASN1_TIME* t, std::int64_t& out) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  // ASN1_TIME_to_tm gives UTC; timegm reads it as such.
  out = static_cast<std::int64_t>(::timegm(&tm));
  return true;
}

// Blocks of other types ahead of the certificate are passed over, so a file that starts with a key
// still works. Null stands for both no certificate and an unreadable one.
X509Ptr firstPEMCertificate(std::string_view pem) {
  BIOPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return nullptr;
  return X509Ptr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
}

Result<CertificateFacts> factsOf(X509* cert) {
  CertificateFacts facts;
  if (!epochSeconds(X509_get0_notBefore(cert), facts.dates.notBefore) ||
      !epochSeconds(X509_get0_notAfter(cert), facts.dates.notAfter)) {
    return fail("unreadable validity dates");
  }
  // X509_get0_serialNumber lends a pointer owned by `cert`, but the BIGNUM and the hexadecimal
  // text made from it are new allocations, hence the two owning pointers.
  const std::unique_ptr<BIGNUM, FreeBN> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  const std::unique_ptr<char, FreeText> serialHex(serial ? BN_bn2hex(serial.get()) : nullptr);
  if (!serialHex) return fail("unreadable serial number");
  facts.serial = serialHex.get();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &digestSize) != 1) {
    return fail("no memory for the certificate's digest");
  }
  facts.fingerprint = lowerHex(std::span(digest, digestSize));
  return facts;
}

}  // namespace

Result<CertificateFacts> readCertificateFacts(std::string_view pem) {
  // Declared before the certificate so that it is destroyed last, after the other OpenSSL objects
  // are released.
  const ClearErrors clearErrors;
  const X509Ptr cert = firstPEMCertificate(pem);
  if (!cert) return fail("no PEM certificate");
  return factsOf(cert.get());
}

Result<CertificateFacts> certificateFactsOfDER(std::string_view der) {
  const ClearErrors clearErrors;
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves the pointer it is given past what it read, so it gets the local `bytes` and not
  // the caller's data.
  const X509Ptr cert(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
  if (!cert) return fail("no DER certificate");
  return factsOf(cert.get());
}

Result<CertificateDates> readCertificateDates(std::string_view pem) {
  auto facts = readCertificateFacts(pem);
  if (!facts) return fail(facts.error());
  return facts->dates;
}

Status checkKeyBelongsToCertificate(std::string_view certificatePEM, std::string_view keyPEM) {
  const ClearErrors clearErrors;
  const X509Ptr cert = firstPEMCertificate(certificatePEM);
  // The certificate is read first, so its message wins when both inputs are unusable.
  if (!cert) return fail("no PEM certificate");
  BIOPtr in(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  // No pass phrase callback: an encrypted key is no key the web server can load unattended.
  const KeyPtr key(in ? PEM_read_bio_PrivateKey(
                            in.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                      : nullptr);
  if (!key) return fail("no private key");
  // Compares the public part of the key with the one in the certificate; a different key type
  // fails as well.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return fail("the private key does not belong to the certificate");
  }
  return {};
}

}  // namespace ingress
