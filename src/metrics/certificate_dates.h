// The validity period of a PEM certificate.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace ingress {

struct CertificateDates {
  std::int64_t notBefore = 0;  // seconds since the Unix epoch
  std::int64_t notAfter = 0;
};

// The dates of the first certificate in `pem` (a chain's first is the one served). Fails
// when `pem` holds no certificate OpenSSL can read.
Result<CertificateDates> readCertificateDates(std::string_view pem);

}  // namespace ingress
