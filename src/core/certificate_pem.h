// What the daemon reads of X.509 certificates and private keys: the validity period, serial
// number and fingerprint of a certificate (in PEM, the first of a file: a chain's leaf, the one
// a server sends first; or in DER, as a TLS peer sends it), and whether a private key belongs
// to a certificate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ingress {

struct CertificateDates {
  std::int64_t notBefore = 0;  // seconds since the Unix epoch
  std::int64_t notAfter = 0;
};

struct CertificateFacts {
  CertificateDates dates;
  std::string serial;       // upper-case hexadecimal digits, as openssl x509 -serial shows it
  std::string fingerprint;  // SHA-256 of the DER encoding, lower-case hexadecimal: equal
                            // fingerprints, the same certificate
};

// The facts of the first certificate in `pem`. Fails with "no PEM certificate" when `pem` holds
// none that OpenSSL can read, "unreadable validity dates" when its dates cannot be read.
Result<CertificateFacts> readCertificateFacts(std::string_view pem);

// The facts of the certificate `der` encodes; fails as readCertificateFacts ("no DER
// certificate").
Result<CertificateFacts> certificateFactsOfDER(std::string_view der);

// readCertificateFacts' dates alone.
Result<CertificateDates> readCertificateDates(std::string_view pem);

// Succeeds when `keyPEM` holds an unencrypted private key (PKCS #1, PKCS #8 or SEC 1) that
// belongs to the first certificate in `certificatePEM`. Fails with "no PEM certificate", "no
// private key" or "the private key does not belong to the certificate". Nothing of the key
// is kept or shown.
Status checkKeyBelongsToCertificate(std::string_view certificatePEM, std::string_view keyPEM);

}  // namespace ingress
