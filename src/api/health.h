// The two routes that belong to no feature: health and the catch-all.
#pragma once

#include "api/http.h"
#include "core/config.h"

namespace ingress {

// Every method: 200 and the envelope "success" / "ingress node healthy" with data
// daemon_version, message "ingress active API reachable", node_id (NODE_ID), node_type.
void handleHealth(const NodeSettings& cfg, const Request& r, Response& w);

// handleHealth as a route handler whose answer is built once: it depends only on the version
// and NODE_ID, which never change while the daemon runs. Each request gets a copy.
Handler healthHandler(const NodeSettings& cfg);

// Every path no other route matches: 404 and the envelope "failed" / "not found" with
// error {"code":"not_found"}.
void handleNotFound(const Request& r, Response& w);

}  // namespace ingress
