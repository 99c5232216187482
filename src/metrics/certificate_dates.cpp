#include "metrics/certificate_dates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

namespace ingress {
namespace {

struct FreeBIO {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct FreeX509 {
  void operator()(X509* x) const { X509_free(x); }
};

// Seconds since the epoch of an ASN.1 time.
bool epochSeconds(const ASN1_TIME* t, std::int64_t& out) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  // ASN1_TIME_to_tm gives UTC; timegm reads it as such.
  out = static_cast<std::int64_t>(::timegm(&tm));
  return true;
}

}  // namespace

Result<CertificateDates> readCertificateDates(std::string_view pem) {
  // The thread's OpenSSL error queue is left empty: TLS connections on the same thread read it.
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clearErrors;
  std::unique_ptr<BIO, FreeBIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return fail("no memory for the certificate");
  std::unique_ptr<X509, FreeX509> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail("no PEM certificate");
  CertificateDates dates;
  if (!epochSeconds(X509_get0_notBefore(cert.get()), dates.notBefore) ||
      !epochSeconds(X509_get0_notAfter(cert.get()), dates.notAfter)) {
    return fail("unreadable validity dates");
  }
  return dates;
}

}  // namespace ingress
