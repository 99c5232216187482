// The daemon's configuration record and the one way environment variables are read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/secret.h"

namespace ingress {

class HttpClient;  // panel/http_client.h

// Built once at start-up, before any other thread exists, and never changed afterwards.
// Handlers hold copies; all copies share the one HTTP client. The daemon key is no part of
// it (takeDaemonKey): handlers never receive it.
struct Config {
  std::string PanelURL;   // PANEL_URL without trailing slashes
  std::string NodeID;     // NODE_ID
  std::string ConfigDir;  // SEVLO_CONFIG_DIR
  std::string CertDir;    // SELF_SIGNED_CERT_DIR
  std::shared_ptr<HttpClient> Client;
};

inline constexpr std::string_view kDefaultConfigDir = "/etc/sevlo/sites-enabled";
inline constexpr std::string_view kDefaultCertDir = "/etc/tamrel-apps/ingress-certs";

// The value of environment variable `key` when it is set and not empty, else `fallback`.
// The value is returned exactly as stored (no trimming, no case change).
std::string getenv(std::string_view key, std::string_view fallback);

// Reads PANEL_URL, NODE_ID, SEVLO_CONFIG_DIR and SELF_SIGNED_CERT_DIR, in that order, and
// strips every trailing "/" from the panel URL. Leaves Client empty.
Config readConfig();

// DAEMON_KEY as getenv reads it (empty when unset), taken out of the process: the variable
// is removed from the environment and its value's bytes are overwritten where they lie, in
// the block the process started with (which /proc/<pid>/environ shows). Call it once, before
// any other thread exists.
SecretString takeDaemonKey();

}  // namespace ingress
