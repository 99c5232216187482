// Self-signed certificates for a site: the openssl request configuration, and the openssl run
// that writes a new key and certificate beside it in the self-signed certificate directory.
#pragma once

#include <string>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/timestamp.h"

namespace ingress {

// The span openssl is asked to make a self-signed certificate valid for.
inline constexpr int kSelfSignedValidDays = 365;

// The openssl request configuration for `names` (a normalised, non-empty domain list): the
// first name as the common name, then every name as a DNS subject alternative name in list
// order ("DNS.1 = ...", "DNS.2 = ..."). Every line ends with "\n"; there are no blank lines.
std::string selfSignedOpenSSLConfig(const std::vector<std::string>& names);

// The time the daemon reports a certificate made at `now` valid until: `now` in UTC plus one
// calendar year (29 February rolls forward to 1 March).
Timestamp selfSignedValidUntil(const Timestamp& now);

// Makes a self-signed certificate for `domains` (normalised again here; the first surviving
// name is the common name and, through safePath, the base of the file names) in cfg.CertDir:
// writes <base>.openssl.cnf (0640 when created), runs "openssl req -x509 ..." which writes
// <base>.key and <base>.crt, then sets the key to 0600 and the certificate to 0644 (failures
// of the two mode changes are ignored). Runs for one base name never overlap, so the key on
// disk always belongs to the certificate beside it.
//
// Returns selfSignedValidUntil(now) taken after openssl has finished. Errors:
// "self-signed certificate requires at least one domain" (nothing touched),
// "create self-signed cert directory failed: <cause>",
// "write self-signed openssl config failed: <cause>",
// "generate self-signed certificate failed: <cause>" (openssl missing or not exiting 0; its
// output has been logged).
Result<Timestamp> generateSelfSignedCertificate(const Config& cfg,
                                                const std::vector<std::string>& domains);

}  // namespace ingress
