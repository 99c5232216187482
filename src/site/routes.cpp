// The two routes that change sites directly (declared in site/sync.h).
#include "api/envelope.h"
#include "site/names.h"
#include "site/site_files.h"
#include "site/sync.h"

namespace ingress {

void handleIngressConfigure(const NodeSettings& cfg, Host& host, const Request& r, Response& w) {
  if (Status synced = syncSevloSiteConfig(cfg, host, decodeSiteRequest(r.body)); !synced) {
    writeNodeFailure(w, synced.error().message());
    return;
  }
  writeNodeResponse(w, "success", "Sevlo reverse proxy configured", "", nullptr, nullptr);
}

void handleCleanup(const NodeSettings& cfg, Host& host, const Request& r, Response& w) {
  const CleanupRequest cleanup = decodeCleanupRequest(r.body);
  if (cleanup.removeAppConfig && !cleanup.appID.empty()) {
    const std::string path = configPath(cfg, cleanup.appID);
    {
      const KeyedMutex::Guard removing = siteFileLocks().lock(path);
      // A missing file is fine; a NUL byte in the name removes nothing.
      (void)host.removeFile(path);
    }
    (void)restartSevlo(host);
  }
  writeNodeResponse(w, "success", "cleanup accepted", "", nullptr, nullptr);
}

}  // namespace ingress
