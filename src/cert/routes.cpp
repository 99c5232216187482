/*
 * Answers the certificate routes in one pattern: take the names from the request body, make a
 * certificate for them, then have the web server load it. The certificate step comes first because
 * the restart is what picks its files up. answerSynced turns the restart's outcome into success or
 * failure and sends the certificate's data either way. Nothing is kept here between requests; an
 * UpgradeBook, when given, is told of changes along the way.
 */
#include "cert/routes.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/envelope.h"
#include "cert/certbot.h"
#include "cert/self_signed.h"
#include "core/json.h"
#include "site/names.h"
#include "site/site_plan.h"
#include "site/site_request.h"
#include "site/sync.h"

namespace ingress {
namespace {

// Answers `success` with `data`, or the failure of `synced` with `data`.
void answerSynced(Response& w, const Status& synced, const json::Object& data,
                  std::string_view success) {
  // The data goes out with the failure because nothing here undoes the certificate step.
  if (!synced) {
    writeNodeFailure(w, synced.error().message(), &data);
    return;
  }
  writeNodeResponse(w, {.message = success, .data = &data});
}

}  // namespace

void handleSSLConfigure(const NodeSettings& cfg, Host& host, WebServer& web, const Request& r,
                        Response& w, UpgradeBook* upgrades) {
  const SiteRequest site = decodeSiteRequest(r.body);
  const SitePlan plan = planSite(site);
  auto outcome =
      obtainCertificate(cfg, host, plan.certificateNames, site.forceSelfSigned, upgrades);
  if (!outcome) {
    // Two nullopts mean no certificate outcome and no file, so an earlier record of this app does
    // not outlive the failure.
    if (upgrades != nullptr) upgrades->siteConfigured(site, std::nullopt, std::nullopt);
    writeNodeFailure(w, outcome.error().message());
    return;
  }
  std::string written;
  const Status synced = syncSevloSite(cfg, host, web, plan, upgrades ? &written : nullptr);
  if (upgrades != nullptr) {
    // A file counts as written only when the whole sync succeeded and the plan had one; otherwise
    // the book gets nullopt, not an empty string.
    const bool wrote = synced && plan.file;
    upgrades->siteConfigured(site, outcome->fallback,
                             wrote ? std::optional<std::string>(written) : std::nullopt);
  }
  answerSynced(w, synced, outcome->result, "SSL configured");
}

void handleRenewSelfSigned(const NodeSettings& cfg, Host& host, WebServer& web, const Request& r,
                           Response& w) {
  const std::vector<std::string> domains = siteNames(decodeSiteRequest(r.body)).certificate;
  // Caught ahead of generateSelfSignedCertificate, which refuses an empty list too, so that the
  // caller gets a code to test for.
  if (domains.empty()) {
    const json::Object error{{"code", "missing_domain"}};
    writeNodeResponse(w, {.status = EnvelopeStatus::kFailed,
                          .message = "self-signed renewal requires at least one domain",
                          .error = &error});
    return;
  }
  auto until = generateSelfSignedCertificate(cfg, host, domains);
  if (!until) {
    writeNodeFailure(w, until.error().message());
    return;
  }
  logCertificate(domains, kManagedBySelfSigned, "renewed", *until);
  json::Object data{{"certificate_until", formatRFC3339(*until)},
                    {"ssl_managed_by", kManagedBySelfSigned},
                    {"valid_days", kSelfSignedValidDays}};
  answerSynced(w, web.applyAfterChanges(), data, "self-signed certificate regenerated");
}

void handleRemoveLetsEncrypt(const NodeSettings& cfg, Host& host, WebServer& web, const Request& r,
                             Response& w, UpgradeBook* upgrades) {
  const std::vector<std::string> domains = siteNames(decodeSiteRequest(r.body)).certificate;
  // Done before the pair is made, so the records are gone even when the certificate or the restart
  // then fails.
  if (upgrades != nullptr) upgrades->forgetNames(domains);
  json::Object data{{"ssl_managed_by", kManagedBySelfSigned}};
  if (!domains.empty()) {
    // A failure here is not reported: the answer simply lacks certificate_until.
    if (auto until = generateSelfSignedCertificate(cfg, host, domains)) {
      data.set("certificate_until", formatRFC3339(*until));
      logCertificate(domains, kManagedBySelfSigned, "Let's Encrypt renewal removed", *until);
    }
  }
  answerSynced(w, web.applyAfterChanges(), data,
               "Let's Encrypt renewal config removed and self-signed fallback enabled");
}

}  // namespace ingress
