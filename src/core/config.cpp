/*
 * Turns environment variables into typed, range-checked settings. Values pass through getenv,
 * which treats empty as unset, and then through a parser that returns either the value or a
 * refusal naming the variable and quoting the offending text with control bytes escaped.
 * readNodeSettings runs these parsers one after another and stops at the first refusal, so a
 * caller gets a complete record or none. The daemon key takes its own path: takeDaemonKey walks
 * the environment block directly, because it must overwrite the bytes as well as read them.
 */
#include "core/config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/address_lookup.h"
#include "core/log_text.h"
#include "core/unicode.h"

namespace ingress {

std::string getenv(std::string_view key, std::string_view fallback) {
  // The leading :: reaches the C library's function, which this one hides inside the namespace.
  // The result is copied because the pointer leads into the environment itself.
  const char* value = ::getenv(std::string(key).c_str());
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return std::string(value);
}

namespace {

// `key` as a whole number from `least` to `most`; `what` names the number in the refusal.
Result<std::size_t> readNumber(std::string_view key, std::size_t fallback, std::size_t least,
                               std::size_t most, std::string_view what) {
  const std::string value = getenv(key, "");
  // The fallback is returned without a range check, so callers must pass one that fits.
  if (value.empty()) return fallback;
  std::size_t number = 0;
  // Eighteen digits stay below 10^18 and cannot overflow 64 bits. A longer value is invalid from
  // the start and is never accumulated, even if its extra digits are leading zeros.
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

constexpr std::size_t kMostUpgradeSteps = 100;

// One step of an upgrade schedule: digits, then the unit.
std::optional<std::chrono::seconds> scheduleStep(std::string_view step) {
  // One digit and a unit at least, nine digits and a unit at most. The largest product, 999999999
  // days in seconds, is about 8.6 * 10^13 and fits std::int64_t.
  if (step.size() < 2 || step.size() > 10) return std::nullopt;
  std::int64_t number = 0;
  for (char c : step.substr(0, step.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  std::int64_t unit = 0;
  switch (step.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return std::nullopt;
  }
  const std::chrono::seconds pause(number * unit);
  // The bounds apply after the unit: "0s" is too short, and "31d" gives 2678400 s, above the limit
  // of 2592000 s.
  if (pause < std::chrono::seconds(1) || pause > kLongestUpgradeStep) return std::nullopt;
  return pause;
}

}  // namespace

Result<std::vector<std::chrono::seconds>> parseUpgradeSchedule(std::string_view value) {
  // Quotes the whole value, not just the step that failed, so the message matches what was set.
  auto refuse = [value] {
    return fail(
        "CERTBOT_UPGRADE_SCHEDULE must be pauses such as \"1m,10m,100m,1d\" (a whole number and "
        "s, m, h or d each, from 1s to 30d), not \"" +
        escapeControlBytes(value) + "\"");
  };
  std::vector<std::chrono::seconds> steps;
  // The bound is <= so that an empty last piece is still looked at: for "1m," the second pass
  // starts at 3, the size, and refuses the empty step. An empty value is refused the same way, so
  // a successful result has at least one step.
  for (std::size_t at = 0; at <= value.size();) {
    std::size_t comma = value.find(',', at);
    if (comma == std::string_view::npos) comma = value.size();
    const auto step = scheduleStep(trimSpace(value.substr(at, comma - at)));
    if (!step || steps.size() == kMostUpgradeSteps) return refuse();
    steps.push_back(*step);
    // After the last step `comma` is the size, which puts `at` one past it and ends the loop.
    at = comma + 1;
  }
  return steps;
}

Result<std::vector<std::string>> parsePublicAddresses(std::string_view value) {
  std::string spaced(value);
  // Commas become blanks so that one split handles both separators.
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  std::vector<std::string> addresses;
  for (const std::string& word : splitFields(spaced)) {
    const auto address = canonicalAddress(word);
    if (!address) {
      return fail("NODE_PUBLIC_ADDRS must be IP addresses separated by commas, not \"" +
                  escapeControlBytes(value) + "\"");
    }
    // Compared in canonical form, so "2001:DB8::1" and "2001:db8::1" count as one address.
    if (std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) {
      addresses.push_back(*address);
    }
  }
  return addresses;
}

Result<std::size_t> readWholeNumberSetting(std::string_view key, std::size_t fallback,
                                           std::size_t least, std::size_t most) {
  return readNumber(key, fallback, least, most, "a whole number");
}

Result<std::chrono::seconds> readSecondsSetting(std::string_view key, std::chrono::seconds fallback,
                                                std::chrono::seconds most,
                                                std::chrono::seconds least) {
  // readNumber takes the least value before the most, the reverse of this function's parameters.
  // The counts are cast to an unsigned type, so none of the three may be negative.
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
  // This removes DAEMON_KEY from the environment, so a second call would return an empty key.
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
  // The last colon separates the port, since an IPv6 host has colons of its own:
  // "[2001:db8::1]:443" splits into "[2001:db8::1]" and "443".
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  std::string_view host = value.substr(0, colon);
  const std::string_view port = value.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    // The brackets are dropped here because HostPort holds the bare address; "[]" leaves an empty
    // host, which is refused below.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return refuse();  // an IPv6 address needs its brackets
  }
  unsigned number = 0;
  // Five digits at most keep the sum within 99999, so it cannot overflow before the range check.
  bool valid = !host.empty() && !port.empty() && port.size() <= 5;
  // Rejects blanks, control characters and stray brackets within the host.
  for (char c : host) valid = valid && c > ' ' && c != '[' && c != ']' && c != 0x7f;
  for (char c : port) {
    valid = valid && c >= '0' && c <= '9';
    if (valid) number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (!valid || number < 1 || number > 65535) return refuse();
  return HostPort{.host = std::string(host), .port = static_cast<std::uint16_t>(number)};
}

// The order of the reads decides which refusal is reported when several settings are wrong. Each
// parsed result is tested before its value is moved into `cfg`.
Result<NodeSettings> readNodeSettings() {
  NodeSettings cfg;
  cfg.nodeID = getenv("NODE_ID", "");
  cfg.configDir = getenv("SEVLO_CONFIG_DIR", kDefaultConfigDir);
  cfg.certDir = getenv("SELF_SIGNED_CERT_DIR", kDefaultCertDir);
  cfg.webServerUnit = getenv("SEVLO_SERVICE_NAME", kDefaultWebServerUnit);
  const std::string apply = getenv("SEVLO_APPLY", "restart");
  // The match is exact and case-sensitive: "Reload" is refused rather than taken as the default.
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
  // With no lower bound passed, 0 is allowed here, unlike the intervals around it, which start at
  // 1 s.
  auto settle = readSecondsSetting("SEVLO_CERTIFICATE_SETTLE_TIME", kDefaultCertificateSettleTime,
                                   kLongestCertificateSettleTime);
  if (!settle) return fail(settle.error());
  cfg.certificateSettleTime = *settle;
  // An unset address has to skip the parser, which would refuse an empty string; `tlsProbe` then
  // stays empty.
  if (const std::string probe = getenv("SEVLO_TLS_PROBE_ADDR", ""); !probe.empty()) {
    auto address = parseHostPort("SEVLO_TLS_PROBE_ADDR", probe);
    if (!address) return fail(address.error());
    cfg.tlsProbe = std::move(*address);
  }
  auto probeInterval = readSecondsSetting("SEVLO_TLS_PROBE_INTERVAL", kDefaultTLSProbeInterval,
                                          kLongestTLSProbeInterval, std::chrono::seconds(1));
  if (!probeInterval) return fail(probeInterval.error());
  cfg.tlsProbeInterval = *probeInterval;
  cfg.stateDir = getenv("NODE_STATE_DIR", kDefaultStateDir);
  const std::string upgrade = getenv("CERTBOT_UPGRADE_FALLBACK", "off");
  if (upgrade != "off" && upgrade != "on") {
    return fail("CERTBOT_UPGRADE_FALLBACK must be off or on, not \"" + escapeControlBytes(upgrade) +
                "\"");
  }
  cfg.upgradeFallback = upgrade == "on";
  // The default goes through the same parser as an operator's value: "1m,10m,100m,1d" becomes 60,
  // 600, 6000 and 86400 s.
  auto schedule = parseUpgradeSchedule(getenv("CERTBOT_UPGRADE_SCHEDULE", kDefaultUpgradeSchedule));
  if (!schedule) return fail(schedule.error());
  cfg.upgradeSchedule = std::move(*schedule);
  auto check = readSecondsSetting("CERTBOT_UPGRADE_CHECK_SECONDS", kDefaultUpgradeCheckInterval,
                                  kLongestUpgradeCheckInterval, std::chrono::seconds(1));
  if (!check) return fail(check.error());
  cfg.upgradeCheckInterval = *check;
  auto addresses = parsePublicAddresses(getenv("NODE_PUBLIC_ADDRS", ""));
  if (!addresses) return fail(addresses.error());
  cfg.publicAddresses = std::move(*addresses);
  return cfg;
}

// The order matters: the value is copied, then its bytes are overwritten, and only then is the
// variable unset, because unsetenv drops the pointers through which the bytes are reached.
SecretString takeDaemonKey() {
  static constexpr std::string_view kEntry = "DAEMON_KEY=";
  SecretString key;
  bool found = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // The "=" is part of the prefix, so a variable whose name merely begins with DAEMON_KEY is
    // left alone.
    if (!std::string_view(*e).starts_with(kEntry)) continue;
    char* value = *e + kEntry.size();
    // The first entry is the one getenv reads; every one is overwritten.
    if (!found) key = SecretString(std::string(value));
    // A flag, not a test for an empty key, marks the first entry: if that one is empty, a later
    // duplicate must not replace it.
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
