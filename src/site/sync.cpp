#include "site/sync.h"

#include "site/names.h"
#include "site/render.h"

namespace ingress {

Status syncSevloSiteConfig(const NodeSettings& cfg, Host& host, WebServer& web,
                           const SiteFile& site, const SiteFileCheck& check, std::string* written) {
  std::string text =
      renderSevloSiteConfig(site, siteCertificate(host, site.serverNames.front(), cfg.certDir));
  // The identifier exactly as received: blanks stay in the name, a NUL byte fails the write.
  Status synced = web.writeSiteFile(configPath(cfg, site.appID), text, check);
  if (synced && written != nullptr) *written = std::move(text);
  return synced;
}

Status syncSevloSite(const NodeSettings& cfg, Host& host, WebServer& web, const SitePlan& plan,
                     std::string* written) {
  if (plan.action == SiteAction::kRestartOnly) return web.restartAfterChanges();
  if (!plan.file) return fail(plan.file.error());
  return syncSevloSiteConfig(cfg, host, web, *plan.file, {}, written);
}

}  // namespace ingress
