// The two routes that change sites directly (declared in site/sync.h).
#include "api/envelope.h"
#include "site/names.h"
#include "site/sync.h"

namespace ingress {

void handleIngressConfigure(const NodeSettings& cfg, Host& host, RestartGate& gate,
                            const Request& r, Response& w) {
  const Result<SiteFile> site = planSiteFile(decodeSiteRequest(r.body));
  const Status synced = site ? syncSevloSiteConfig(cfg, host, gate, *site) : fail(site.error());
  if (!synced) {
    writeNodeFailure(w, synced.error().message());
    return;
  }
  writeNodeResponse(w, {.message = "Sevlo reverse proxy configured"});
}

void handleCleanup(const NodeSettings& cfg, Host& host, RestartGate& gate, const Request& r,
                   Response& w) {
  const CleanupRequest cleanup = decodeCleanupRequest(r.body);
  if (cleanup.removeAppConfig && !cleanup.appID.empty()) {
    auto remove = [&]() -> Status {
      // A missing file is fine; a NUL byte in the name removes nothing.
      (void)host.removeFile(configPath(cfg, cleanup.appID));
      return {};
    };
    (void)gate.changeThenRestart(remove, [&] { return restartSevlo(cfg, host); });
  }
  writeNodeResponse(w, {.message = "cleanup accepted"});
}

}  // namespace ingress
