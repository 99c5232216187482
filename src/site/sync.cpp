/*
 * Puts a planned site into force: syncSevloSite picks the path from the plan, and
 * syncSevloSiteConfig renders the text and hands it to the WebServer, which writes the file and
 * restarts.
 */
#include "site/sync.h"

#include "core/log_text.h"
#include "site/certificate_files.h"
#include "site/names.h"
#include "site/render.h"

namespace ingress {

Status syncSevloSiteConfig(const NodeSettings& cfg, Host& host, WebServer& web,
                           const SiteFile& site, const SiteFileCheck& check, std::string* written) {
  std::string text =
      renderSevloSiteConfig(site, siteCertificate(host, site.serverNames.front(), cfg.certDir));
  // The identifier exactly as received: blanks stay in the name, a NUL byte fails the write.
  Status synced = web.writeSiteFile(
      configPath(cfg, site.appID), text,
      "app " + escapeControlBytes(site.appID) + ": " + joinNames(site.serverNames, ' '), check);
  // The status covers the restart too: if that fails, the file is on disk but the caller's string
  // keeps its old content.
  if (synced && written != nullptr) *written = std::move(text);
  return synced;
}

Status syncSevloSite(const NodeSettings& cfg, Host& host, WebServer& web, const SitePlan& plan,
                     std::string* written) {
  if (!plan.file) return web.applyAfterChanges();
  const Result<SiteFile>& file = *plan.file;
  // A refused site returns before the host is touched, so no restart follows.
  if (!file) return fail(file.error());
  return syncSevloSiteConfig(cfg, host, web, *file, {}, written);
}

}  // namespace ingress
