/*
 * Settles each certificate request by one of three routes and packs the answer into a map of
 * strings. A forced request goes straight to the self-signed generator; otherwise the upgrade
 * book, when given, may defer the names, and only then does certbot run. A deferral and a failed
 * run both end at the same generator, differing in warning, log entry and recorded cause.
 * configureSSL takes this path without a book and keeps only the map.
 */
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
  // The null book switches off both the deferral check and the counting of runs, and the fallback
  // cause in the outcome is dropped here.
  auto outcome = obtainCertificate(cfg, host, domains, forceSelfSigned, nullptr);
  if (!outcome) return fail(outcome.error());
  return std::move(outcome->result);
}

Result<CertificateOutcome> obtainCertificate(const NodeSettings& cfg, Host& host,
                                             const std::vector<std::string>& domains,
                                             bool forceSelfSigned, UpgradeBook* upgrades) {
  // Tested ahead of every route, so neither the generator, the book nor certbot is handed an empty
  // list.
  if (domains.empty()) return fail("SSL configure requires at least one domain");

  if (forceSelfSigned) {
    auto until = generateSelfSignedCertificate(cfg, host, domains);
    if (!until) return fail(until.error());
    // The fallback member stays unset, which lets a caller tell a requested self-signed
    // certificate from one standing in for Let's Encrypt.
    return CertificateOutcome{.result = sslResult(kManagedBySelfSigned, *until, kForcedWarning)};
  }

  if (upgrades != nullptr) {
    // A deferral returns before certbotEnded, so a request put off here is not reported to the
    // book as a run.
    if (std::optional<Deferral> deferral = upgrades->deferral(domains)) {
      logPrint("certbot not run for " + joinNames(domains, ',') + ": " + deferral->reason +
               "; falling back to self-signed certificate");
      auto until = generateSelfSignedCertificate(cfg, host, domains);
      if (!until) return fail(until.error());
      // The count goes into the seconds field unconverted, which relies on deferral->until ticking
      // in whole seconds.
      const std::string warning =
          "Let's Encrypt not asked: " + deferral->reason +
          "; using self-signed certificate until the next attempt at " +
          formatRFC3339(Timestamp{.seconds = deferral->until.time_since_epoch().count()});
      return CertificateOutcome{.result = sslResult(kManagedBySelfSigned, *until, warning),
                                .fallback = FallbackCause{.failure = deferral->reason}};
    }
  }

  const CertbotRun certbot =
      runCertbotCapturing(host, certbotCertonlyArgs(cfg, domains), {.total = cfg.certbotLockWait});
  // Reported before the status is looked at, because the success branch returns early and the book
  // must hear of successes as well as failures.
  if (upgrades != nullptr) upgrades->certbotEnded(domains, certbot);
  if (certbot.status) {
    // This map has no certificate_until and no warning, so readers must treat both keys as
    // optional.
    return CertificateOutcome{.result = json::Object{{"ssl_managed_by", kManagedByLetsEncrypt},
                                                     {"ssl_status", kManagedByLetsEncrypt}}};
  }
  const Error& failure = certbot.status.error();
  // Raised only after certbot was tried, not for a deferral, and before the generator runs, so it
  // is also raised when the generator then fails.
  nodeEvents().selfSignedFallback();
  logPrint("certbot Sevlo connector failed for " + joinNames(domains, ',') +
           "; falling back to self-signed certificate: " + failure.message());
  auto until = generateSelfSignedCertificate(cfg, host, domains);
  if (!until) {
    // certbot's error is wrapped as the cause, while the generator's error survives only as text
    // in the message.
    return fail(Error::wrap("certbot Sevlo connector failed: ", failure,
                            "; self-signed fallback failed: " + until.error().message()));
  }
  // When another certbot held the lock for the whole wait, lockWaitExhausted is true and
  // certbotFailed becomes false; any other failed run gives true.
  return CertificateOutcome{.result = sslResult(kManagedBySelfSigned, *until, kFallbackWarning),
                            .fallback = FallbackCause{.failure = failure.message(),
                                                      .certbotFailed = !certbot.lockWaitExhausted}};
}

json::Object sslResult(std::string_view managedBy, const Timestamp& notAfter,
                       std::string_view warning) {
  return json::Object{{"certificate_until", formatRFC3339(notAfter)},
                      {"ssl_managed_by", managedBy},
                      {"ssl_status", managedBy},
                      {"warning", warning}};
}

}  // namespace ingress
