#include "core/config.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log_text.h"

namespace ingress {

std::string getenv(std::string_view key, std::string_view fallback) {
  const char* value = ::getenv(std::string(key).c_str());
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return std::string(value);
}

Result<std::chrono::seconds> readSecondsSetting(std::string_view key, std::chrono::seconds fallback,
                                                std::chrono::seconds most) {
  const std::string value = getenv(key, "");
  if (value.empty()) return fallback;
  long long seconds = 0;
  bool valid = value.size() <= 18;
  for (char c : value) {
    valid = valid && c >= '0' && c <= '9';
    if (valid) seconds = seconds * 10 + (c - '0');
  }
  if (valid && seconds <= most.count()) return std::chrono::seconds(seconds);
  return fail(std::string(key) + " must be a whole number of seconds from 0 to " +
              std::to_string(most.count()) + ", not \"" + escapeControlBytes(value) + "\"");
}

Result<std::chrono::seconds> readShutdownGrace() {
  return readSecondsSetting("NODE_API_SHUTDOWN_GRACE", kDefaultShutdownGrace, kMaxShutdownGrace);
}

Result<std::chrono::seconds> readCertbotLockWait() {
  return readSecondsSetting("CERTBOT_LOCK_WAIT_SECONDS", kDefaultCertbotLockWait,
                            kLongestCertbotLockWait);
}

PanelAccess readPanelAccess() {
  PanelAccess access;
  access.panelURL = getenv("PANEL_URL", "");
  while (!access.panelURL.empty() && access.panelURL.back() == '/') access.panelURL.pop_back();
  access.nodeID = getenv("NODE_ID", "");
  access.daemonKey = takeDaemonKey();
  return access;
}

Result<NodeSettings> readNodeSettings() {
  NodeSettings cfg;
  cfg.nodeID = getenv("NODE_ID", "");
  cfg.configDir = getenv("SEVLO_CONFIG_DIR", kDefaultConfigDir);
  cfg.certDir = getenv("SELF_SIGNED_CERT_DIR", kDefaultCertDir);
  cfg.metricsAddress = getenv("NODE_METRICS_ADDR", "");
  auto lockWait = readCertbotLockWait();
  if (!lockWait) return fail(lockWait.error());
  cfg.certbotLockWait = *lockWait;
  return cfg;
}

SecretString takeDaemonKey() {
  static constexpr std::string_view kEntry = "DAEMON_KEY=";
  SecretString key;
  bool found = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(kEntry)) continue;
    char* value = *e + kEntry.size();
    // The first entry is the one getenv reads; every one is overwritten.
    if (!found) key = SecretString(std::string(value));
    found = true;
    wipeBytes(value, std::strlen(value));
  }
  ::unsetenv("DAEMON_KEY");
  return key;
}

std::string readListenAddress(std::string_view fallback) {
  return getenv("NODE_API_ADDR", fallback);
}

std::string LiveSettings::webServerUnit() {
  return getenv("SEVLO_SERVICE_NAME", kDefaultWebServerUnit);
}
std::string LiveSettings::selfSignedCertDir() {
  return getenv("SELF_SIGNED_CERT_DIR", kDefaultCertDir);
}
std::string LiveSettings::certbotAccountEmail() {
  return getenv("CERTBOT_ACCOUNT_EMAIL", kDefaultCertbotAccountEmail);
}
std::string LiveSettings::certbotConnectorArgs() {
  return getenv("CERTBOT_SEVLO_CONNECTOR_ARGS", kDefaultCertbotConnectorArgs);
}
std::string LiveSettings::trustFile() { return getenv("SSL_CERT_FILE", ""); }
std::string LiveSettings::trustDirectory() { return getenv("SSL_CERT_DIR", ""); }

}  // namespace ingress
