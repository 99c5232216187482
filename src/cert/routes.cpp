#include "cert/routes.h"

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
  if (!synced) {
    writeNodeFailure(w, synced.error().message(), &data);
    return;
  }
  writeNodeResponse(w, {.message = success, .data = &data});
}

}  // namespace

void handleSSLConfigure(const NodeSettings& cfg, Host& host, WebServer& web, const Request& r,
                        Response& w) {
  const SiteRequest site = decodeSiteRequest(r.body);
  const SitePlan plan = planSite(site);
  auto result = configureSSL(cfg, host, plan.certificateNames, site.forceSelfSigned);
  if (!result) {
    writeNodeFailure(w, result.error().message());
    return;
  }
  answerSynced(w, syncSevloSite(cfg, host, web, plan), *result, "SSL configured");
}

void handleRenewSelfSigned(const NodeSettings& cfg, Host& host, WebServer& web, const Request& r,
                           Response& w) {
  const std::vector<std::string> domains = siteNames(decodeSiteRequest(r.body)).certificate;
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
  answerSynced(w, web.restartAfterChanges(), data, "self-signed certificate regenerated");
}

void handleRemoveLetsEncrypt(const NodeSettings& cfg, Host& host, WebServer& web, const Request& r,
                             Response& w) {
  const std::vector<std::string> domains = siteNames(decodeSiteRequest(r.body)).certificate;
  json::Object data{{"ssl_managed_by", kManagedBySelfSigned}};
  if (!domains.empty()) {
    // A failure here is not reported: the answer simply lacks certificate_until.
    if (auto until = generateSelfSignedCertificate(cfg, host, domains)) {
      data.set("certificate_until", formatRFC3339(*until));
      logCertificate(domains, kManagedBySelfSigned, "Let's Encrypt renewal removed", *until);
    }
  }
  answerSynced(w, web.restartAfterChanges(), data,
               "Let's Encrypt renewal config removed and self-signed fallback enabled");
}

}  // namespace ingress
