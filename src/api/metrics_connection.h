// The metrics listener on an event loop: its accept loop and its connections, one request
// each. Internal to the server (api/server.cpp).
#pragma once

#include <functional>

#include "api/io.h"
#include "api/metrics_listener.h"
#include "core/error.h"

namespace ingress {

// Opens the listener of `endpoint` and serves it on `loop` until the loop is destroyed, which
// ends its connections. `endpoint` must outlive the loop. Fails when the listener cannot open
// ("listen tcp ...: ..."); accepting that fails later for good goes to `acceptFailed`
// (api/accept_loop).
Status serveMetrics(boost::asio::io_context& loop, const MetricsEndpoint& endpoint,
                    std::function<void(const Error&)> acceptFailed);

}  // namespace ingress
