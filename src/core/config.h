// The daemon's configuration record and every setting it reads from the environment: this is
// the one place that reads the environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/secret.h"

namespace ingress {

inline constexpr std::chrono::seconds kDefaultCertbotLockWait{600};
inline constexpr std::chrono::seconds kLongestCertbotLockWait{86400};
// The service manager's default start limit is 5 starts within 10 s; one start is left to
// others (certbot's plugin, a renewal hook, an operator).
inline constexpr std::size_t kDefaultRestartBurst = 4;
inline constexpr std::size_t kMostRestartBurst = 10000;
inline constexpr std::chrono::seconds kDefaultRestartInterval{10};
inline constexpr std::chrono::seconds kLongestRestartInterval{86400};
// How often the certificate files the sites use are looked at, and how long they must stay
// unchanged before a change is applied (a certbot run renews its certificates one by one).
inline constexpr std::chrono::seconds kDefaultCertificatePollInterval{30};
inline constexpr std::chrono::seconds kLongestCertificatePollInterval{60};
inline constexpr std::chrono::seconds kDefaultCertificateSettleTime{10};
inline constexpr std::chrono::seconds kLongestCertificateSettleTime{3600};
// How often each site's served certificate is probed, when SEVLO_TLS_PROBE_ADDR is set.
inline constexpr std::chrono::seconds kDefaultTLSProbeInterval{600};
inline constexpr std::chrono::seconds kLongestTLSProbeInterval{86400};
// The pauses after each failed certbot run of a fallback site's upgrade (the last one repeats):
// what Let's Encrypt's integration guide asks of clients.
inline constexpr std::string_view kDefaultUpgradeSchedule = "1m,10m,100m,1d";
inline constexpr std::chrono::seconds kLongestUpgradeStep{30 * 86400};
inline constexpr std::chrono::seconds kDefaultUpgradeCheckInterval{60};
inline constexpr std::chrono::seconds kLongestUpgradeCheckInterval{3600};

// Where the panel's certificate is verified against: the system trust store, unless
// SSL_CERT_FILE or SSL_CERT_DIR name another (as for OpenSSL's own tools).
struct TrustStore {
  std::string file;       // SSL_CERT_FILE, "" when unset
  std::string directory;  // SSL_CERT_DIR, "" when unset
};

// What start-up alone needs: where the panel is and how this node proves itself to it. It
// serves the bootstrap call and is then dropped: handlers never receive it.
struct PanelAccess {
  std::string panelURL;    // PANEL_URL without trailing slashes
  std::string nodeID;      // NODE_ID
  SecretString daemonKey;  // DAEMON_KEY, taken out of the environment (takeDaemonKey)
  TrustStore trust;        // SSL_CERT_FILE, SSL_CERT_DIR
};

inline constexpr std::string_view kDefaultWebServerUnit = "sevlo";
// NODE_STATE_DIR when unset or empty: the unit's StateDirectory.
inline constexpr std::string_view kDefaultStateDir = "/var/lib/tamrel-ingressd";
// CERTBOT_ACCOUNT_EMAIL when unset or empty: a reserved-domain placeholder that can never
// deliver mail to anyone; operators set the variable to their own contact address.
inline constexpr std::string_view kDefaultCertbotAccountEmail = "admin@tamrel.invalid";
// CERTBOT_SEVLO_CONNECTOR_ARGS when unset or empty.
inline constexpr std::string_view kDefaultCertbotConnectorArgs = "--authenticator sevlo --sevlo";

// Where to connect: a host name or address and a port.
struct HostPort {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// How a change to the site files goes live (SEVLO_APPLY).
enum class ApplyMode {
  kRestart,  // "restart": systemctl restart
  kReload,   // "reload": systemctl reload-or-restart (a running unit reloads, a stopped one starts)
};

// The node settings handlers get: every setting the routes use, read once at start-up,
// before any other thread exists, and never changed afterwards (nothing outside the process
// can change its environment). Handlers hold copies.
struct NodeSettings {
  std::string nodeID;     // NODE_ID: the health answer shows it
  std::string configDir;  // SEVLO_CONFIG_DIR: the site files
  std::string certDir;    // SELF_SIGNED_CERT_DIR: self-signed certificates, written and looked up
  std::string webServerUnit{kDefaultWebServerUnit};  // SEVLO_SERVICE_NAME
  ApplyMode applyMode = ApplyMode::kRestart;         // SEVLO_APPLY
  // SEVLO_CONFIG_TEST_COMMAND split at white space: the program and its arguments; empty for
  // no test.
  std::vector<std::string> configTestCommand;
  std::string certbotAccountEmail{kDefaultCertbotAccountEmail};    // CERTBOT_ACCOUNT_EMAIL
  std::string certbotConnectorArgs{kDefaultCertbotConnectorArgs};  // CERTBOT_SEVLO_CONNECTOR_ARGS
  // CERTBOT_LOCK_WAIT_SECONDS: how long a certbot run waits out another certbot's lock.
  std::chrono::seconds certbotLockWait = kDefaultCertbotLockWait;
  // SEVLO_RESTART_BURST per SEVLO_RESTART_INTERVAL: the most web server restarts the daemon
  // begins within the interval (0: no bound).
  std::size_t restartBurst = kDefaultRestartBurst;
  std::chrono::seconds restartInterval = kDefaultRestartInterval;
  // NODE_METRICS_ADDR: where the metrics listener listens ("host:port", "[v6]:port"); empty:
  // no metrics listener.
  std::string metricsAddress;
  // SEVLO_APPLY_CERTIFICATE_CHANGES: whether certificate files that the sites use and that
  // change on disk (a renewal) are put into force through the restart gate.
  bool applyCertificateChanges = true;
  // SEVLO_CERTIFICATE_POLL_INTERVAL, SEVLO_CERTIFICATE_SETTLE_TIME.
  std::chrono::seconds certificatePollInterval = kDefaultCertificatePollInterval;
  std::chrono::seconds certificateSettleTime = kDefaultCertificateSettleTime;
  // SEVLO_TLS_PROBE_ADDR: where the web server serves TLS, for the probe of the certificate it
  // serves each site; none: no probe. SEVLO_TLS_PROBE_INTERVAL: how often each site is probed.
  std::optional<HostPort> tlsProbe;
  std::chrono::seconds tlsProbeInterval = kDefaultTLSProbeInterval;
  // NODE_STATE_DIR: the daemon's own state (the sites waiting to move off the self-signed
  // fallback).
  std::string stateDir{kDefaultStateDir};
  // CERTBOT_UPGRADE_FALLBACK "on": sites left on the self-signed fallback because certbot failed
  // are recorded and move to Let's Encrypt by themselves once their names resolve here.
  bool upgradeFallback = false;
  // CERTBOT_UPGRADE_SCHEDULE: the pause after each failed certbot run of an upgrade, in order;
  // the last one repeats.
  std::vector<std::chrono::seconds> upgradeSchedule = {
      std::chrono::minutes(1), std::chrono::minutes(10), std::chrono::minutes(100),
      std::chrono::hours(24)};
  // CERTBOT_UPGRADE_CHECK_SECONDS: how often a waiting site's names are looked up.
  std::chrono::seconds upgradeCheckInterval = kDefaultUpgradeCheckInterval;
  // NODE_PUBLIC_ADDRS, canonical (canonicalAddress): the addresses this host is reached at from
  // the internet, when they are not its interfaces' own (behind NAT); empty: the interfaces'
  // global addresses.
  std::vector<std::string> publicAddresses;
};

inline constexpr std::string_view kDefaultConfigDir = "/etc/sevlo/sites-enabled";
inline constexpr std::string_view kDefaultCertDir = "/etc/tamrel-apps/ingress-certs";

// The value of environment variable `key` when it is set and not empty, else `fallback`.
// The value is returned exactly as stored (no trimming, no case change).
std::string getenv(std::string_view key, std::string_view fallback);

// The setting `key` as a whole number from `least` to `most` (decimal digits only);
// `fallback` when it is unset or empty. Otherwise fails with
// "<key> must be a whole number from <least> to <most>, not \"<value>\"" (control
// characters in the value shown as \xNN).
Result<std::size_t> readWholeNumberSetting(std::string_view key, std::size_t fallback,
                                           std::size_t least, std::size_t most);

// readWholeNumberSetting for a number of seconds: its message says
// "... must be a whole number of seconds from <least> to <most> ...".
Result<std::chrono::seconds> readSecondsSetting(std::string_view key, std::chrono::seconds fallback,
                                                std::chrono::seconds most,
                                                std::chrono::seconds least = {});

// The node API's port when the panel's bootstrap answer gives none.
inline constexpr std::int64_t kDefaultAPIPort = 9443;

inline constexpr std::chrono::seconds kDefaultShutdownGrace{30};
inline constexpr std::chrono::seconds kMaxShutdownGrace{86400};

// NODE_API_SHUTDOWN_GRACE: how long a stop waits for in-flight requests, through
// readSecondsSetting (0 to one day).
Result<std::chrono::seconds> readShutdownGrace();

// CERTBOT_LOCK_WAIT_SECONDS through readSecondsSetting (0 to one day).
Result<std::chrono::seconds> readCertbotLockWait();

// Reads PANEL_URL, NODE_ID, SSL_CERT_FILE and SSL_CERT_DIR, strips every trailing "/" from the
// panel URL, and takes the daemon key (takeDaemonKey). Call it once, before any other thread
// exists.
PanelAccess readPanelAccess();

// `value` as "host:port" or "[v6]:port": a host that is not empty and holds no blank, and a
// port from 1 to 65535 in decimal digits. Fails with "<key> must be host:port or
// [address]:port, with a port from 1 to 65535, not \"<value>\"".
Result<HostPort> parseHostPort(std::string_view key, std::string_view value);

// Reads NODE_ID, SEVLO_CONFIG_DIR, SELF_SIGNED_CERT_DIR, SEVLO_SERVICE_NAME, SEVLO_APPLY
// ("restart" or "reload"; anything else is refused: "SEVLO_APPLY must be restart or reload,
// not \"<value>\""), SEVLO_CONFIG_TEST_COMMAND (split at runs of Unicode white space, no
// quoting), SEVLO_RESTART_BURST (0 to 10000), SEVLO_RESTART_INTERVAL (1 to 86400 s),
// CERTBOT_ACCOUNT_EMAIL, CERTBOT_SEVLO_CONNECTOR_ARGS, CERTBOT_LOCK_WAIT_SECONDS,
// NODE_METRICS_ADDR (as set: the metrics listener's start-up checks its form),
// SEVLO_APPLY_CERTIFICATE_CHANGES ("on" or "off": "SEVLO_APPLY_CERTIFICATE_CHANGES must be on
// or off, not \"<value>\""), SEVLO_CERTIFICATE_POLL_INTERVAL (1 to 60 s),
// SEVLO_CERTIFICATE_SETTLE_TIME (0 to 3600 s), SEVLO_TLS_PROBE_ADDR (parseHostPort) and
// SEVLO_TLS_PROBE_INTERVAL (1 to 86400 s), each its default when unset or empty; fails with
// the first refusal.
// CERTBOT_ACCOUNT_EMAIL, CERTBOT_SEVLO_CONNECTOR_ARGS, CERTBOT_LOCK_WAIT_SECONDS and
// NODE_METRICS_ADDR (as set: the metrics listener's start-up checks its form), NODE_STATE_DIR,
// CERTBOT_UPGRADE_FALLBACK ("off" or "on"), CERTBOT_UPGRADE_SCHEDULE (parseUpgradeSchedule),
// CERTBOT_UPGRADE_CHECK_SECONDS (1 to 3600) and NODE_PUBLIC_ADDRS (parsePublicAddresses), each
// its default when unset or empty; fails with the first refusal.
Result<NodeSettings> readNodeSettings();

// A CERTBOT_UPGRADE_SCHEDULE value: pauses separated by commas (blanks around them allowed),
// each a whole number followed by its unit, s, m, h or d ("1m,10m,100m,1d"), from 1 s to 30 days;
// at most 100 of them. Fails with "CERTBOT_UPGRADE_SCHEDULE must be pauses such as
// \"1m,10m,100m,1d\" (a whole number and s, m, h or d each, from 1s to 30d), not \"<value>\"".
Result<std::vector<std::chrono::seconds>> parseUpgradeSchedule(std::string_view value);

// A NODE_PUBLIC_ADDRS value: IPv4 or IPv6 addresses separated by commas or white space, each
// returned in canonical form (canonicalAddress), without repeats. Fails with
// "NODE_PUBLIC_ADDRS must be IP addresses separated by commas, not \"<value>\"".
Result<std::vector<std::string>> parsePublicAddresses(std::string_view value);

// DAEMON_KEY as getenv reads it (empty when unset), taken out of the process: the variable
// is removed from the environment and its value's bytes are overwritten where they lie, in
// the block the process started with (which /proc/<pid>/environ shows). Call it once, before
// any other thread exists.
SecretString takeDaemonKey();

// NODE_API_ADDR, or `fallback` (read once, at start-up).
std::string readListenAddress(std::string_view fallback);

}  // namespace ingress
