// Putting a site into force: writing its file and restarting the web server; and the two
// routes that change sites directly.
#pragma once

#include <memory>

#include "api/http.h"
#include "core/config.h"
#include "core/error.h"
#include "core/host.h"
#include "site/restart_gate.h"
#include "site/site_plan.h"

namespace ingress {

// Runs "systemctl restart <cfg.webServerUnit>" on `host`, at once; fails with
// "systemctl restart <unit> failed: <cause>".
Status restartSevlo(const NodeSettings& cfg, Host& host);

// The gate for cfg's web server unit: restarts that keep within its window (SEVLO_RESTART_BURST
// per SEVLO_RESTART_INTERVAL).
std::unique_ptr<RestartGate> makeRestartGate(const NodeSettings& cfg);

// A restart (restartSevlo) through `gate` that begins after this call, for changes already on
// disk (certificate files), and its outcome.
Status restartAfterChanges(const NodeSettings& cfg, Host& host, RestartGate& gate);

// Renders `site` with the certificate pair its first name has on `host` (siteCertificate, in
// cfg.certDir); then, as a change through `gate` (no restart runs meanwhile), writes it on
// `host` to configPath of its appID (directory 0750, file 0640, in place), and waits for the
// restart after it. Errors: "create Sevlo config directory failed: <cause>",
// "write Sevlo config failed: <cause>" (also for an app_id holding a NUL byte), restartSevlo's.
// Nothing is restarted for a failed write.
Status syncSevloSiteConfig(const NodeSettings& cfg, Host& host, RestartGate& gate,
                           const SiteFile& site);

// After a certificate step: syncs the plan's site file (or returns the check that refused
// it) when the plan says kRenderAndWrite; otherwise only a restart (restartAfterChanges).
Status syncSevloSite(const NodeSettings& cfg, Host& host, RestartGate& gate, const SitePlan& plan);

// /v1/ingress/configure, any method: planSiteFile of the decoded body, then
// syncSevloSiteConfig; answers "success" / "Sevlo reverse proxy configured", or "failed" with
// the error's text as the message and as error.message.
void handleIngressConfigure(const NodeSettings& cfg, Host& host, RestartGate& gate,
                            const Request& r, Response& w);

// /v1/cleanup, any method: decodeCleanupRequest of the body; with remove_app_config
// true and a non-empty app_id, removes that site file (failures ignored) as a change through
// `gate` and waits for the restart after it (result ignored). Always answers "success" /
// "cleanup accepted".
void handleCleanup(const NodeSettings& cfg, Host& host, RestartGate& gate, const Request& r,
                   Response& w);

}  // namespace ingress
