#include "core/config.h"

#include <cstdlib>
#include <string>

namespace ingress {

std::string getenv(std::string_view key, std::string_view fallback) {
  const char* value = ::getenv(std::string(key).c_str());
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return std::string(value);
}

Result<std::chrono::seconds> readShutdownGrace() {
  const std::string text = getenv("NODE_API_SHUTDOWN_GRACE", "");
  if (text.empty()) return kDefaultShutdownGrace;
  long long seconds = 0;
  bool valid = text.size() <= 6;
  for (char c : text) {
    if (c < '0' || c > '9') valid = false;
    if (valid) seconds = seconds * 10 + (c - '0');
  }
  if (!valid || seconds > kMaxShutdownGrace.count()) {
    return fail("NODE_API_SHUTDOWN_GRACE must be a whole number of seconds from 0 to " +
                std::to_string(kMaxShutdownGrace.count()) + ", not \"" + text + "\"");
  }
  return std::chrono::seconds(seconds);
}

Config readConfig() {
  Config cfg;
  cfg.PanelURL = getenv("PANEL_URL", "");
  while (!cfg.PanelURL.empty() && cfg.PanelURL.back() == '/') cfg.PanelURL.pop_back();
  cfg.NodeID = getenv("NODE_ID", "");
  cfg.Key = getenv("DAEMON_KEY", "");
  cfg.ConfigDir = getenv("SEVLO_CONFIG_DIR", kDefaultConfigDir);
  cfg.CertDir = getenv("SELF_SIGNED_CERT_DIR", kDefaultCertDir);
  return cfg;
}

}  // namespace ingress
