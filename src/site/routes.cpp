// The two routes that change sites directly (declared in site/sync.h).
#include "api/envelope.h"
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
    // The route answers alike whatever the outcome; the web server logs a refused removal.
    (void)web.removeSiteFile(configPath(cfg, cleanup.appID));
  }
  writeNodeResponse(w, {.message = "cleanup accepted"});
}

}  // namespace ingress
