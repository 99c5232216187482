// The two routes that change sites directly: /v1/ingress/configure and /v1/cleanup.
#pragma once

#include "api/http.h"
#include "core/config.h"
#include "core/host.h"
#include "site/web_server.h"

namespace ingress {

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
