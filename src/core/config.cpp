#include "core/config.h"

#include <cstdlib>
#include <string>

namespace ingress {

std::string getenv(std::string_view key, std::string_view fallback) {
  const char* value = ::getenv(std::string(key).c_str());
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return std::string(value);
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
