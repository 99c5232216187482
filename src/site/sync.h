// Putting a site into force: writing its file and restarting the web server; and the two
// routes that change sites directly.
#pragma once

#include "api/http.h"
#include "core/config.h"
#include "core/error.h"
#include "core/host.h"
#include "site/site_request.h"

namespace ingress {

// Runs "systemctl restart <SEVLO_SERVICE_NAME or sevlo>" on `host`; fails with
// "systemctl restart <unit> failed: <cause>".
Status restartSevlo(Host& host);

// Renders `site`, writes it on `host` to configPath of its appID (directory 0750; the file
// replaced whole through rewriteFile, so a failed write leaves the old one as it was, an
// operator's link stays, an existing file keeps its mode and owner and a new one is 0640; one
// writer per file at a time) and restarts the web server. Errors: "Sevlo sync requires app_id"
// (blank appID), the renderer's, "create Sevlo config directory failed: <cause>", "write Sevlo
// config failed: <cause>" (also for an app_id holding a NUL byte), restartSevlo's. Nothing is
// written after a failed check, nothing restarted after a failed write.
Status syncSevloSiteConfig(const NodeSettings& cfg, Host& host, const SiteRequest& site);

// After a certificate change: when `site` names an app_id, a domain (normalizedDomains of
// domain and domains; the www name does not count), an upstream host and a positive port,
// syncs that site; otherwise only restarts the web server. A site that names all four but
// that the renderer refuses (an address with other characters, a port above 65535) gets the
// renderer's error.
Status syncSevloSiteIfNamed(const NodeSettings& cfg, Host& host, const SiteRequest& site);

// /v1/ingress/configure, any method: syncSevloSiteConfig on the decoded body; answers "success" /
// "Sevlo reverse proxy configured", or "failed" with the error's text as the message and as
// error.message.
void handleIngressConfigure(const NodeSettings& cfg, Host& host, const Request& r, Response& w);
// /v1/cleanup, any method: decodeCleanupRequest of the body; with remove_app_config
// true and a non-empty app_id, removes that site file (failures ignored) and restarts the web
// server (result ignored). Always answers "success" / "cleanup accepted".
void handleCleanup(const NodeSettings& cfg, Host& host, const Request& r, Response& w);

}  // namespace ingress
