// The daemon's configuration record and the one way environment variables are read.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/secret.h"

namespace ingress {

class HttpClient;  // panel/http_client.h

inline constexpr std::chrono::seconds kDefaultCertbotLockWait{600};
inline constexpr std::chrono::seconds kLongestCertbotLockWait{86400};

// Built once at start-up, before any other thread exists, and never changed afterwards.
// Handlers hold copies; all copies share the one HTTP client. The daemon key is no part of
// it (takeDaemonKey): handlers never receive it.
struct Config {
  std::string PanelURL;   // PANEL_URL without trailing slashes
  std::string NodeID;     // NODE_ID
  std::string ConfigDir;  // SEVLO_CONFIG_DIR
  std::string CertDir;    // SELF_SIGNED_CERT_DIR
  std::shared_ptr<HttpClient> Client;
  // CERTBOT_LOCK_WAIT_SECONDS: how long a certbot run waits out another certbot's lock.
  std::chrono::seconds CertbotLockWait = kDefaultCertbotLockWait;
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
Result<std::chrono::seconds> readSecondsSetting(std::string_view key,
                                                std::chrono::seconds fallback,
                                                std::chrono::seconds most);

inline constexpr std::chrono::seconds kDefaultShutdownGrace{30};
inline constexpr std::chrono::seconds kMaxShutdownGrace{86400};

// NODE_API_SHUTDOWN_GRACE: how long a stop waits for in-flight requests, through
// readSecondsSetting (0 to one day).
Result<std::chrono::seconds> readShutdownGrace();

// Reads PANEL_URL, NODE_ID, SEVLO_CONFIG_DIR and SELF_SIGNED_CERT_DIR, in that order, and
// strips every trailing "/" from the panel URL. Leaves Client empty.
Config readConfig();

// DAEMON_KEY as getenv reads it (empty when unset), taken out of the process: the variable
// is removed from the environment and its value's bytes are overwritten where they lie, in
// the block the process started with (which /proc/<pid>/environ shows). Call it once, before
// any other thread exists.
SecretString takeDaemonKey();

}  // namespace ingress
