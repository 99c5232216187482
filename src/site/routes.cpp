// The two routes that change sites directly (declared in site/sync.h).
#include "site/sync.h"

#include "api/envelope.h"
#include "core/files.h"
#include "core/json_read.h"
#include "site/names.h"
#include "site/site_files.h"

namespace ingress {

void handleIngressConfigure(const Config& cfg, const Request& r, Response& w) {
  Job job{.PayloadJSON = r.body};
  if (Status synced = syncSevloSiteConfig(cfg, job); !synced) {
    writeNodeFailure(w, synced.error().message());
    return;
  }
  writeNodeResponse(w, "success", "Sevlo reverse proxy configured", "", nullptr, nullptr);
}

void handleCleanup(const Config& cfg, const Request& r, Response& w) {
  // Only the first JSON value counts; whatever follows it is not looked at.
  Result<json::Value> parsed = json::parseFirst(r.body);
  const json::Value body = parsed ? std::move(*parsed) : json::Value(json::Object{});
  json::Fields fields(body, "cleanup request");
  const bool remove = fields.boolean("remove_app_config");
  const std::string appID = fields.string("app_id");
  if (remove && !appID.empty()) {
    const std::string path = configPath(cfg, appID);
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
