// Process entry: the version flag, the settings, the panel client, then the node API.
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/build_info.h"
#include "core/config.h"
#include "core/log.h"
#include "node_api.h"
#include "panel/http_client.h"

int main(int argc, char** argv) {
  using namespace ingress;
  if (argc > 1 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-v")) {
    const std::string banner = "Tamrel App Ingress Daemon " + std::string(kVersion) +
                               " (commit: " + std::string(kCommit) + ")\n";
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  // No core dump: it would carry the TLS key, the node API token and the daemon key.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  PanelAccess access = readPanelAccess();
  // A failure to open the client is reported as the bootstrap call's.
  Result<HTTPClient> panel = HTTPClient::open(std::chrono::seconds(15), access.trust);
  if (access.panelURL.empty() || access.nodeID.empty() || access.daemonKey.empty()) {
    logFatal("PANEL_URL, NODE_ID, and DAEMON_KEY are required", kExitConfiguration);
  }
  const auto settings = readNodeSettings();
  if (!settings) logFatal(settings.error().message(), kExitConfiguration);
  const auto grace = readShutdownGrace();
  if (!grace) logFatal(grace.error().message(), kExitConfiguration);
  startActiveNodeAPI(*settings, std::move(panel), std::move(access), *grace);
}
