// Putting a site into force: writing its file and restarting the web server; and the two
// routes that change sites directly.
#pragma once

#include "api/http.h"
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
// it) when the plan says kRenderAndWrite; otherwise only a restart (restartAfterChanges).
// `written` as syncSevloSiteConfig gives it.
Status syncSevloSite(const NodeSettings& cfg, Host& host, WebServer& web, const SitePlan& plan,
                     std::string* written = nullptr);

// /v1/ingress/configure, any method: planSiteFile of the decoded body, then
// syncSevloSiteConfig; answers "success" / "Sevlo reverse proxy configured", or "failed" with
// the error's text as the message and as error.message.
void handleIngressConfigure(const NodeSettings& cfg, Host& host, WebServer& web, const Request& r,
                            Response& w);

// /v1/cleanup, any method: decodeCleanupRequest of the body; with remove_app_config true and
// a non-empty app_id, removes that site file through `web` (removeSiteFile: a missing file is
// fine; a refused removal is logged and put back) and waits for the restart after it. Always
// answers "success" / "cleanup accepted".
void handleCleanup(const NodeSettings& cfg, Host& host, WebServer& web, const Request& r,
                   Response& w);

}  // namespace ingress
