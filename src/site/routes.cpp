// The two routes that change sites directly (declared in site/sync.h).
#include "site/sync.h"

#include "api/envelope.h"
#include "core/files.h"
#include "site/names.h"
#include "site/site_files.h"

namespace ingress {

void handleIngressConfigure(const NodeSettings& cfg, const Request& r, Response& w) {
  if (Status synced = syncSevloSiteConfig(cfg, decodeSiteRequest(r.body)); !synced) {
    writeNodeFailure(w, synced.error().message());
    return;
  }
  writeNodeResponse(w, "success", "Sevlo reverse proxy configured", "", nullptr, nullptr);
}

void handleCleanup(const NodeSettings& cfg, const Request& r, Response& w) {
  const CleanupRequest cleanup = decodeCleanupRequest(r.body);
  if (cleanup.removeAppConfig && !cleanup.appID.empty()) {
    const std::string path = configPath(cfg, cleanup.appID);
    {
      const KeyedMutex::Guard removing = siteFileLocks().lock(path);
      // A missing file is fine; a NUL byte in the name removes nothing.
      (void)removeFile(path);
    }
    (void)restartSevlo();
  }
  writeNodeResponse(w, "success", "cleanup accepted", "", nullptr, nullptr);
}

}  // namespace ingress
