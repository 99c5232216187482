// Obtaining a site's certificate: Let's Encrypt through certbot and the connector plugin, or a
// self-signed certificate when the request forces one or certbot fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cert/upgrade_book.h"
#include "core/config.h"
#include "core/error.h"
#include "core/host.h"
#include "core/json.h"
#include "core/timestamp.h"

namespace ingress {

// Values of ssl_status / ssl_managed_by.
inline constexpr std::string_view kManagedByLetsEncrypt = "lets_encrypt";
inline constexpr std::string_view kManagedBySelfSigned = "self_signed";

// Gets a certificate for `names` (a domain list: the site's certificate names), running
// programs and writing files on `host`.
//  - forceSelfSigned: a self-signed certificate; result map {certificate_until,
//    ssl_managed_by, ssl_status, warning "self-signed certificate generated"}; the
//    generator's error is returned unchanged.
//  - otherwise certbot runs (certbotCertonlyArgs) through runCertbot: one run at a time,
//    waiting out another certbot's lock for up to cfg.certbotLockWait. On success the map
//    holds ssl_managed_by and ssl_status "lets_encrypt". On failure one entry
//    "certbot Sevlo connector failed for <a,b>; falling back to self-signed certificate: <cause>"
//    and a self-signed certificate with warning
//    "Let's Encrypt unavailable; using self-signed certificate until DNS is ready"; when that
//    fails too: "certbot Sevlo connector failed: <cause>; self-signed fallback failed: <error>".
// No domain: "SSL configure requires at least one domain", and nothing runs.
// Every value of the map is a string.
Result<json::Object> configureSSL(const NodeSettings& cfg, Host& host,
                                  const std::vector<std::string>& names, bool forceSelfSigned);

// What obtainCertificate hands back.
struct CertificateOutcome {
  json::Object result;  // configureSSL's map
  // Why the self-signed fallback stands in for a Let's Encrypt certificate, when it does
  // (not for a forced self-signed certificate).
  std::optional<FallbackCause> fallback;
};

// configureSSL, also telling why it fell back. With `upgrades` (CERTBOT_UPGRADE_FALLBACK on):
// certbot is not run while the book defers the names (their failure budget spent, or the
// authority's rate limit): a self-signed certificate is made at once, with the warning
//   "Let's Encrypt not asked: <reason>; using self-signed certificate until the next attempt
//   at <time>"
// and one log entry, "certbot not run for <a,b>: <reason>; falling back to self-signed
// certificate"; and every certbot run is counted in the book. Without it, exactly
// configureSSL.
Result<CertificateOutcome> obtainCertificate(const NodeSettings& cfg, Host& host,
                                             const std::vector<std::string>& names,
                                             bool forceSelfSigned, UpgradeBook* upgrades);

// A map with ssl_status and ssl_managed_by set to managedBy, certificate_until (RFC 3339, whole
// seconds) and warning.
json::Object sslResult(std::string_view managedBy, const Timestamp& notAfter,
                       std::string_view warning);

}  // namespace ingress
