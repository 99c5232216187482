#include "core/config.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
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
  cfg.ConfigDir = getenv("SEVLO_CONFIG_DIR", kDefaultConfigDir);
  cfg.CertDir = getenv("SELF_SIGNED_CERT_DIR", kDefaultCertDir);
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

}  // namespace ingress
