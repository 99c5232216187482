#include "cert/certbot.h"

#include "cert/certbot_args.h"
#include "cert/certbot_run.h"
#include "cert/self_signed.h"
#include "core/log.h"
#include "core/node_events.h"
#include "site/names.h"

namespace ingress {
namespace {

constexpr std::string_view kForcedWarning = "self-signed certificate generated";
constexpr std::string_view kFallbackWarning =
    "Let's Encrypt unavailable; using self-signed certificate until DNS is ready";

}  // namespace

Result<json::Object> configureSSL(const NodeSettings& cfg, Host& host,
                                  const std::vector<std::string>& domains, bool forceSelfSigned) {
  if (domains.empty()) return fail("SSL configure requires at least one domain");

  if (forceSelfSigned) {
    auto until = generateSelfSignedCertificate(cfg, host, domains);
    if (!until) return fail(until.error());
    logCertificate(domains, kManagedBySelfSigned, "requested", *until);
    return sslResult(kManagedBySelfSigned, *until, kForcedWarning);
  }

  const Status certbot =
      runCertbot(host, certbotCertonlyArgs(cfg, domains), {.total = cfg.certbotLockWait});
  if (certbot) {
    logCertificate(domains, kManagedByLetsEncrypt, "obtained by certbot");
    return json::Object{{"ssl_managed_by", kManagedByLetsEncrypt},
                        {"ssl_status", kManagedByLetsEncrypt}};
  }
  nodeEvents().selfSignedFallback();
  logPrint("certbot Sevlo connector failed for " + joinNames(domains, ',') +
               "; falling back to self-signed certificate: " + certbot.error().message(),
           LogPriority::kFailure);
  auto until = generateSelfSignedCertificate(cfg, host, domains);
  if (!until) {
    return fail(Error::wrap("certbot Sevlo connector failed: ", certbot.error(),
                            "; self-signed fallback failed: " + until.error().message()));
  }
  logCertificate(domains, kManagedBySelfSigned, "fallback after certbot failed", *until);
  return sslResult(kManagedBySelfSigned, *until, kFallbackWarning);
}

void logCertificate(const std::vector<std::string>& names, std::string_view managedBy,
                    std::string_view how, const std::optional<Timestamp>& notAfter) {
  std::string text = "certificate for " + joinNames(names, ',') + ": " + std::string(managedBy) +
                     ", " + std::string(how);
  if (notAfter) text += ", valid until " + formatRFC3339(*notAfter);
  logPrint(text);
}

json::Object sslResult(std::string_view managedBy, const Timestamp& notAfter,
                       std::string_view warning) {
  return json::Object{{"certificate_until", formatRFC3339(notAfter)},
                      {"ssl_managed_by", managedBy},
                      {"ssl_status", managedBy},
                      {"warning", warning}};
}

}  // namespace ingress
