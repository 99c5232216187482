// Putting a site into force: writing its file and restarting the web server; and the two
// routes that change sites directly.
#pragma once

#include "api/http.h"
#include "core/config.h"
#include "core/error.h"
#include "core/json.h"
#include "site/job.h"

namespace ingress {

// Runs "systemctl restart <SEVLO_SERVICE_NAME or sevlo>"; fails with
// "systemctl restart <unit> failed: <cause>".
Status restartSevlo();

// Fills job's AppID and DeploymentID from its payload, renders the site, writes it to
// configPath (directory 0750, file 0640, in place, one writer per file at a time) and
// restarts the web server. Errors: "Sevlo sync requires app_id", the renderer's,
// "create Sevlo config directory failed: <cause>", "write Sevlo config failed: <cause>",
// restartSevlo's.
Status syncSevloSiteConfig(const Config& cfg, Job& job);

// With a non-blank string under "_payload_json": removes it and, when the payload names
// app_id, a domain, compute_private_ip and a positive local_port, syncs that site; otherwise
// (and without a usable payload) only restarts the web server.
Status syncSevloSiteFromPayload(const Config& cfg, json::Object& data);

// POST (any method) /v1/ingress/configure.
void handleIngressConfigure(const Config& cfg, const Request& r, Response& w);
// POST (any method) /v1/cleanup.
void handleCleanup(const Config& cfg, const Request& r, Response& w);

}  // namespace ingress
