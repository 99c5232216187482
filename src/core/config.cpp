#include "core/config.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log_text.h"
#include "core/unicode.h"

namespace ingress {

std::string getenv(std::string_view key, std::string_view fallback) {
  const char* value = ::getenv(std::string(key).c_str());
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return std::string(value);
}

namespace {

// `key` as a whole number from `least` to `most`; `what` names the number in the refusal.
Result<std::size_t> readNumber(std::string_view key, std::size_t fallback, std::size_t least,
                               std::size_t most, std::string_view what) {
  const std::string value = getenv(key, "");
  if (value.empty()) return fallback;
  std::size_t number = 0;
  bool valid = value.size() <= 18;
  for (char c : value) {
    valid = valid && c >= '0' && c <= '9';
    if (valid) number = number * 10 + static_cast<std::size_t>(c - '0');
  }
  if (valid && number >= least && number <= most) return number;
  return fail(std::string(key) + " must be " + std::string(what) + " from " +
              std::to_string(least) + " to " + std::to_string(most) + ", not \"" +
              escapeControlBytes(value) + "\"");
}

}  // namespace

Result<std::size_t> readWholeNumberSetting(std::string_view key, std::size_t fallback,
                                           std::size_t least, std::size_t most) {
  return readNumber(key, fallback, least, most, "a whole number");
}

Result<std::chrono::seconds> readSecondsSetting(std::string_view key, std::chrono::seconds fallback,
                                                std::chrono::seconds most,
                                                std::chrono::seconds least) {
  auto seconds = readNumber(key, static_cast<std::size_t>(fallback.count()),
                            static_cast<std::size_t>(least.count()),
                            static_cast<std::size_t>(most.count()), "a whole number of seconds");
  if (!seconds) return fail(seconds.error());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*seconds));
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
  access.trust =
      TrustStore{.file = getenv("SSL_CERT_FILE", ""), .directory = getenv("SSL_CERT_DIR", "")};
  return access;
}

Result<HostPort> parseHostPort(std::string_view key, std::string_view value) {
  auto refuse = [&] {
    return fail(std::string(key) +
                " must be host:port or [address]:port, with a port from 1 to 65535, not \"" +
                escapeControlBytes(value) + "\"");
  };
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  std::string_view host = value.substr(0, colon);
  const std::string_view port = value.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return refuse();  // an IPv6 address needs its brackets
  }
  unsigned number = 0;
  bool valid = !host.empty() && !port.empty() && port.size() <= 5;
  for (char c : host) valid = valid && c > ' ' && c != '[' && c != ']' && c != 0x7f;
  for (char c : port) {
    valid = valid && c >= '0' && c <= '9';
    if (valid) number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (!valid || number < 1 || number > 65535) return refuse();
  return HostPort{.host = std::string(host), .port = static_cast<std::uint16_t>(number)};
}

Result<NodeSettings> readNodeSettings() {
  NodeSettings cfg;
  cfg.nodeID = getenv("NODE_ID", "");
  cfg.configDir = getenv("SEVLO_CONFIG_DIR", kDefaultConfigDir);
  cfg.certDir = getenv("SELF_SIGNED_CERT_DIR", kDefaultCertDir);
  cfg.webServerUnit = getenv("SEVLO_SERVICE_NAME", kDefaultWebServerUnit);
  const std::string apply = getenv("SEVLO_APPLY", "restart");
  if (apply != "restart" && apply != "reload") {
    return fail("SEVLO_APPLY must be restart or reload, not \"" + escapeControlBytes(apply) + "\"");
  }
  cfg.applyMode = apply == "reload" ? ApplyMode::kReload : ApplyMode::kRestart;
  cfg.configTestCommand = splitFields(getenv("SEVLO_CONFIG_TEST_COMMAND", ""));
  cfg.certbotAccountEmail = getenv("CERTBOT_ACCOUNT_EMAIL", kDefaultCertbotAccountEmail);
  cfg.certbotConnectorArgs = getenv("CERTBOT_SEVLO_CONNECTOR_ARGS", kDefaultCertbotConnectorArgs);
  cfg.metricsAddress = getenv("NODE_METRICS_ADDR", "");
  auto lockWait = readCertbotLockWait();
  if (!lockWait) return fail(lockWait.error());
  cfg.certbotLockWait = *lockWait;
  auto burst =
      readWholeNumberSetting("SEVLO_RESTART_BURST", kDefaultRestartBurst, 0, kMostRestartBurst);
  if (!burst) return fail(burst.error());
  cfg.restartBurst = *burst;
  auto interval = readSecondsSetting("SEVLO_RESTART_INTERVAL", kDefaultRestartInterval,
                                     kLongestRestartInterval, std::chrono::seconds(1));
  if (!interval) return fail(interval.error());
  cfg.restartInterval = *interval;
  const std::string applyCertificates = getenv("SEVLO_APPLY_CERTIFICATE_CHANGES", "on");
  if (applyCertificates != "on" && applyCertificates != "off") {
    return fail("SEVLO_APPLY_CERTIFICATE_CHANGES must be on or off, not \"" +
                escapeControlBytes(applyCertificates) + "\"");
  }
  cfg.applyCertificateChanges = applyCertificates == "on";
  auto poll = readSecondsSetting("SEVLO_CERTIFICATE_POLL_INTERVAL", kDefaultCertificatePollInterval,
                                 kLongestCertificatePollInterval, std::chrono::seconds(1));
  if (!poll) return fail(poll.error());
  cfg.certificatePollInterval = *poll;
  auto settle = readSecondsSetting("SEVLO_CERTIFICATE_SETTLE_TIME", kDefaultCertificateSettleTime,
                                   kLongestCertificateSettleTime);
  if (!settle) return fail(settle.error());
  cfg.certificateSettleTime = *settle;
  if (const std::string probe = getenv("SEVLO_TLS_PROBE_ADDR", ""); !probe.empty()) {
    auto address = parseHostPort("SEVLO_TLS_PROBE_ADDR", probe);
    if (!address) return fail(address.error());
    cfg.tlsProbe = std::move(*address);
  }
  auto probeInterval = readSecondsSetting("SEVLO_TLS_PROBE_INTERVAL", kDefaultTLSProbeInterval,
                                          kLongestTLSProbeInterval, std::chrono::seconds(1));
  if (!probeInterval) return fail(probeInterval.error());
  cfg.tlsProbeInterval = *probeInterval;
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

}  // namespace ingress
