#include "cert/certbot.h"

#include "cert/certbot_args.h"
#include "cert/certbot_run.h"
#include "cert/self_signed.h"
#include "core/json_read.h"
#include "core/log.h"
#include "site/job.h"
#include "site/names.h"

namespace ingress {
namespace {

constexpr std::string_view kForcedWarning = "self-signed certificate generated";
constexpr std::string_view kFallbackWarning =
    "Let's Encrypt unavailable; using self-signed certificate until DNS is ready";

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

}  // namespace

Result<json::Object> configureSSL(const Config& cfg, const Request& r) {
  const std::string& body = r.body;
  const std::vector<std::string> domains = domainsFromRequest(r);
  if (domains.empty()) return fail("SSL configure requires at least one domain");

  if (forceSelfSigned(body)) {
    auto until = generateSelfSignedCertificate(cfg, domains);
    if (!until) return fail(until.error());
    return sslResult(kManagedBySelfSigned, *until, kForcedWarning, body);
  }

  const Status certbot =
      runCertbot(certbotCertonlyArgs(domains), {.total = cfg.CertbotLockWait});
  if (certbot) {
    return json::Object{{std::string(kPayloadJSONKey), body},
                        {"ssl_managed_by", kManagedByLetsEncrypt},
                        {"ssl_status", kManagedByLetsEncrypt}};
  }
  logPrint("certbot Sevlo connector failed for " + joinNames(domains) +
           "; falling back to self-signed certificate: " + certbot.error().message());
  auto until = generateSelfSignedCertificate(cfg, domains);
  if (!until) {
    return fail(Error::wrap("certbot Sevlo connector failed: ", certbot.error(),
                            "; self-signed fallback failed: " + until.error().message()));
  }
  return sslResult(kManagedBySelfSigned, *until, kFallbackWarning, body);
}

std::vector<std::string> domainsFromRequest(const Request& r) {
  return jobDomains(Job{.PayloadJSON = r.body});
}

json::Object sslResult(std::string_view managedBy, const Timestamp& notAfter,
                       std::string_view warning, std::string_view payload) {
  return json::Object{{std::string(kPayloadJSONKey), payload},
                      {"certificate_until", formatRFC3339(notAfter)},
                      {"ssl_managed_by", managedBy},
                      {"ssl_status", managedBy},
                      {"warning", warning}};
}

bool forceSelfSigned(std::string_view payload) {
  const json::Value value = json::parseOrEmpty(payload);
  json::Fields fields(value);
  return fields.boolean("force_self_signed");
}

}  // namespace ingress
