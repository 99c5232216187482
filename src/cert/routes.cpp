#include "cert/routes.h"

#include <string>
#include <string_view>
#include <vector>

#include "api/envelope.h"
#include "cert/certbot.h"
#include "cert/self_signed.h"
#include "core/json.h"
#include "site/sync.h"

namespace ingress {
namespace {

// Restarts (or re-renders) through the site layer, then answers `success` or the failure.
void syncAndAnswer(const Config& cfg, Response& w, json::Object& data,
                   std::string_view success) {
  const Status synced = syncSevloSiteFromPayload(cfg, data);
  // The request body travels only as far as the site sync; it is never sent back.
  data.erase(kPayloadJSONKey);
  if (!synced) {
    writeNodeFailure(w, synced.error().message(), &data);
    return;
  }
  writeNodeResponse(w, "success", success, "", &data, nullptr);
}

}  // namespace

void handleSSLConfigure(const Config& cfg, const Request& r, Response& w) {
  auto result = configureSSL(cfg, r);
  if (!result) {
    writeNodeFailure(w, result.error().message());
    return;
  }
  syncAndAnswer(cfg, w, *result, "SSL configured");
}

void handleRenewSelfSigned(const Config& cfg, const Request& r, Response& w) {
  const std::vector<std::string> domains = domainsFromRequest(r);
  if (domains.empty()) {
    const json::Object error{{"code", "missing_domain"}};
    writeNodeResponse(w, "failed", "self-signed renewal requires at least one domain", "",
                      nullptr, &error);
    return;
  }
  auto until = generateSelfSignedCertificate(cfg, domains);
  if (!until) {
    writeNodeFailure(w, until.error().message());
    return;
  }
  json::Object data{{"certificate_until", formatRFC3339(*until)},
                    {"ssl_managed_by", kManagedBySelfSigned},
                    {"valid_days", kSelfSignedValidDays}};
  syncAndAnswer(cfg, w, data, "self-signed certificate regenerated");
}

void handleRemoveLetsEncrypt(const Config& cfg, const Request& r, Response& w) {
  const std::vector<std::string> domains = domainsFromRequest(r);
  json::Object data{{"ssl_managed_by", kManagedBySelfSigned}};
  if (!domains.empty()) {
    // A failure here is not reported: the answer simply lacks certificate_until.
    if (auto until = generateSelfSignedCertificate(cfg, domains)) {
      data.set("certificate_until", formatRFC3339(*until));
    }
  }
  syncAndAnswer(cfg, w, data,
                "Let's Encrypt renewal config removed and self-signed fallback enabled");
}

}  // namespace ingress
