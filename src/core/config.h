// The daemon's configuration record and every setting it reads from the environment: this is
// the one place that reads the environment.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/secret.h"

namespace ingress {

inline constexpr std::chrono::seconds kDefaultCertbotLockWait{600};
inline constexpr std::chrono::seconds kLongestCertbotLockWait{86400};

// What start-up alone needs: where the panel is and how this node proves itself to it. It
// serves the bootstrap call and is then dropped: handlers never receive it.
struct PanelAccess {
  std::string panelURL;    // PANEL_URL without trailing slashes
  std::string nodeID;      // NODE_ID
  SecretString daemonKey;  // DAEMON_KEY, taken out of the environment (takeDaemonKey)
};

// The node settings handlers get: built once at start-up, before any other thread exists, and
// never changed afterwards. Handlers hold copies.
struct NodeSettings {
  std::string nodeID;     // NODE_ID: the health answer shows it
  std::string configDir;  // SEVLO_CONFIG_DIR
  std::string certDir;    // SELF_SIGNED_CERT_DIR
  // CERTBOT_LOCK_WAIT_SECONDS: how long a certbot run waits out another certbot's lock.
  std::chrono::seconds certbotLockWait = kDefaultCertbotLockWait;
  // NODE_METRICS_ADDR: where the metrics listener listens ("host:port", "[v6]:port"); empty:
  // no metrics listener.
  std::string metricsAddress;
};

inline constexpr std::string_view kDefaultConfigDir = "/etc/sevlo/sites-enabled";
inline constexpr std::string_view kDefaultCertDir = "/etc/tamrel-apps/ingress-certs";

// The value of environment variable `key` when it is set and not empty, else `fallback`.
// The value is returned exactly as stored (no trimming, no case change).
std::string getenv(std::string_view key, std::string_view fallback);

// The setting `key` as a whole number of seconds from 0 to `most` (decimal digits only);
// `fallback` when it is unset or empty. Otherwise fails with
// "<key> must be a whole number of seconds from 0 to <most>, not \"<value>\"" (control
// characters in the value shown as \xNN).
Result<std::chrono::seconds> readSecondsSetting(std::string_view key, std::chrono::seconds fallback,
                                                std::chrono::seconds most);

inline constexpr std::chrono::seconds kDefaultShutdownGrace{30};
inline constexpr std::chrono::seconds kMaxShutdownGrace{86400};

// NODE_API_SHUTDOWN_GRACE: how long a stop waits for in-flight requests, through
// readSecondsSetting (0 to one day).
Result<std::chrono::seconds> readShutdownGrace();

// CERTBOT_LOCK_WAIT_SECONDS through readSecondsSetting (0 to one day).
Result<std::chrono::seconds> readCertbotLockWait();

// Reads PANEL_URL and NODE_ID, strips every trailing "/" from the panel URL, and takes the
// daemon key (takeDaemonKey). Call it once, before any other thread exists.
PanelAccess readPanelAccess();

// Reads NODE_ID, SEVLO_CONFIG_DIR, SELF_SIGNED_CERT_DIR, NODE_METRICS_ADDR (as set; the
// listener's start-up checks its form) and CERTBOT_LOCK_WAIT_SECONDS; fails
// with readCertbotLockWait's error.
Result<NodeSettings> readNodeSettings();

// DAEMON_KEY as getenv reads it (empty when unset), taken out of the process: the variable
// is removed from the environment and its value's bytes are overwritten where they lie, in
// the block the process started with (which /proc/<pid>/environ shows). Call it once, before
// any other thread exists.
SecretString takeDaemonKey();

// NODE_API_ADDR, or `fallback` (read once, at start-up).
std::string readListenAddress(std::string_view fallback);

inline constexpr std::string_view kDefaultWebServerUnit = "sevlo";
// CERTBOT_ACCOUNT_EMAIL when unset or empty: a reserved-domain placeholder that can never
// deliver mail to anyone; operators set the variable to their own contact address.
inline constexpr std::string_view kDefaultCertbotAccountEmail = "admin@tamrel.invalid";
// CERTBOT_SEVLO_CONNECTOR_ARGS when unset or empty.
inline constexpr std::string_view kDefaultCertbotConnectorArgs = "--authenticator sevlo --sevlo";

// The settings read afresh at every use, so a changed environment is seen by the next call;
// each is its variable's value when set and not empty, else the default named.
struct LiveSettings {
  static std::string webServerUnit();         // SEVLO_SERVICE_NAME, kDefaultWebServerUnit
  static std::string selfSignedCertDir();     // SELF_SIGNED_CERT_DIR, kDefaultCertDir
  static std::string certbotAccountEmail();   // CERTBOT_ACCOUNT_EMAIL
  static std::string certbotConnectorArgs();  // CERTBOT_SEVLO_CONNECTOR_ARGS
  static std::string trustFile();             // SSL_CERT_FILE, ""
  static std::string trustDirectory();        // SSL_CERT_DIR, ""
};

}  // namespace ingress
