// Putting a site into force: writing its file and restarting the web server.
#pragma once

#include "core/config.h"
#include "core/error.h"
#include "core/host.h"
#include "site/site_plan.h"
#include "site/web_server.h"

namespace ingress {

// Renders `site` with the certificate pair its first name has on `host` (siteCertificate, in
// cfg.certDir) and writes it to configPath of its appID through `web` (writeSiteFile: applied
// alone, tested when a config test is set, then the restart after it; with `check` as
// writeSiteFile takes it). Errors are writeSiteFile's. On success `written` (if given) gets
// the text written.
Status syncSevloSiteConfig(const NodeSettings& cfg, Host& host, WebServer& web,
                           const SiteFile& site, const SiteFileCheck& check = {},
                           std::string* written = nullptr);

// After a certificate step: syncs the plan's site file (or returns the check that refused
// it) when the plan holds one; otherwise only a restart (applyAfterChanges).
// `written` as syncSevloSiteConfig gives it.
Status syncSevloSite(const NodeSettings& cfg, Host& host, WebServer& web, const SitePlan& plan,
                     std::string* written = nullptr);

}  // namespace ingress
