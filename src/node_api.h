// The node API's start-up and its route table: where the features meet the server.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/router.h"
#include "cert/upgrade_book.h"
#include "core/config.h"
#include "core/host.h"
#include "core/secret.h"
#include "panel/http_client.h"
#include "site/web_server.h"
#include "tasks/task_store.h"

namespace ingress {

// Fetches the bootstrap material through `panel` with `access` (its daemon key then wiped:
// nothing else receives it), then destroys the client, which unloads libcurl; a client that
// failed to open fails the bootstrap call. Installs the TLS identity in the listener's TLS context
// and the token, loads and sweeps the task store, registers the routes and serves until a stop
// signal. Every failure is a fatal log entry (exit status 1). Tells the service manager when it is
// ready and when it stops. Ends the process: exit status 0 after a stop in which every request
// finished within `shutdownGrace`, 1 when work was abandoned.
[[noreturn]] void startActiveNodeAPI(const NodeSettings& cfg, Result<HTTPClient> panel,
                                     PanelAccess access, std::chrono::seconds shutdownGrace);

// The route table, in registration order, every handler behind the check of `token`. The site
// and certificate routes run programs and write files on `host`, which must outlive the table,
// and restart the web server through `web`; the task route shares `tasks` with every request.
// With `upgrades` (CERTBOT_UPGRADE_FALLBACK on; it must outlive the table), the certificate
// routes keep its records.
Router nodeAPIRoutes(const NodeSettings& cfg, Host& host, std::shared_ptr<WebServer> web,
                     const std::shared_ptr<TaskStore>& tasks,
                     std::shared_ptr<const SecretString> token, UpgradeBook* upgrades = nullptr);

}  // namespace ingress
