#include "site/routes.h"

#include "api/envelope.h"
#include "core/log_text.h"
#include "site/names.h"
#include "site/sync.h"

namespace ingress {

void handleIngressConfigure(const NodeSettings& cfg, Host& host, WebServer& web, const Request& r,
                            Response& w) {
  const Result<SiteFile> site = planSiteFile(decodeSiteRequest(r.body));
  const Status synced = site ? syncSevloSiteConfig(cfg, host, web, *site) : fail(site.error());
  if (!synced) {
    writeNodeFailure(w, synced.error().message());
    return;
  }
  writeNodeResponse(w, {.message = "Sevlo reverse proxy configured"});
}

void handleCleanup(const NodeSettings& cfg, Host&, WebServer& web, const Request& r, Response& w) {
  const CleanupRequest cleanup = decodeCleanupRequest(r.body);
  if (cleanup.removeAppConfig && !cleanup.appID.empty()) {
    // The route answers alike whatever the outcome; the web server logs the removal, or why
    // there was none.
    (void)web.removeSiteFile(configPath(cfg, cleanup.appID),
                             "app " + escapeControlBytes(cleanup.appID));
  }
  writeNodeResponse(w, {.message = "cleanup accepted"});
}

}  // namespace ingress
