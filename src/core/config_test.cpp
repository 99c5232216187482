/*
 * Pins down how environment variables become settings: which values fall back to a default, which
 * are kept byte for byte, and which are refused with an exact message. Most tests are tables. Each
 * row gets its own ScopedEnv, sets its variables, calls a reader and compares the outcome, often
 * flattened to one string so that a value and a refusal fit the same column. The last two tests
 * cover the daemon key, which is taken out of the environment into a SecretString and must leave
 * nothing readable behind.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace ingress {
namespace {

using test::ScopedEnv;

TEST(GetenvTest, FallbackOnlyWhenUnsetOrEmpty) {
  struct Case {
    // nullopt leaves the variable unset, which is a different state from being set to the empty
    // string. Both must give the fallback, while a single space counts as a value.
    std::optional<std::string> value;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "fallback"},
      {"", "fallback"},
      {" ", " "},
      {"  Mixed Case\tvalue ", "  Mixed Case\tvalue "},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("INGRESS_TEST_GETENV", c.value);
    // With two arguments this is the project's getenv; the C library's function of that name takes
    // only the variable's name.
    EXPECT_EQ(getenv("INGRESS_TEST_GETENV", "fallback"), c.want) << c.value.value_or("<unset>");
  }
}

TEST(ReadPanelAccessTest, StripsOnlyTrailingSlashesFromPanelURL) {
  struct Case {
    std::string panel;
    std::string want;
  };
  // Stripping stops at the first character from the end that is not a slash: "///" shrinks to
  // nothing, while "x/ " stays whole because it ends in a space. Inner slashes such as the one
  // before "base" survive.
  const Case cases[] = {
      {"https://panel.example", "https://panel.example"},
      {"https://panel.example/", "https://panel.example"},
      {"https://panel.example///", "https://panel.example"},
      {"https://panel.example/base/", "https://panel.example/base"},
      {"///", ""},
      {"x/ ", "x/ "},
      {" x", " x"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("PANEL_URL", c.panel);
    EXPECT_EQ(readPanelAccess().panelURL, c.want) << '"' << c.panel << '"';
  }
}

TEST(ReadSettingsTest, ReadsValuesVerbatimAndDefaults) {
  {
    ScopedEnv env;
    env.set("PANEL_URL", std::nullopt);
    // A lone space is a real value here, so the node ID must come back as " ", neither trimmed nor
    // treated as empty.
    env.set("NODE_ID", " ");
    // These three are set but empty, and the next four are unset, so the defaults below are
    // reached by both routes.
    for (const char* key : {"SEVLO_CONFIG_DIR", "SEVLO_SERVICE_NAME", "CERTBOT_ACCOUNT_EMAIL"}) {
      env.set(key, "");
    }
    for (const char* key : {"SELF_SIGNED_CERT_DIR", "CERTBOT_SEVLO_CONNECTOR_ARGS", "SSL_CERT_FILE",
                            "SSL_CERT_DIR"}) {
      env.set(key, std::nullopt);
    }
    const PanelAccess access = readPanelAccess();
    EXPECT_EQ(access.panelURL, "");
    EXPECT_EQ(access.trust.file, "");
    EXPECT_EQ(access.trust.directory, "");
    const NodeSettings cfg = *readNodeSettings();
    EXPECT_EQ(cfg.nodeID, " ");
    EXPECT_EQ(cfg.configDir, "/etc/sevlo/sites-enabled");
    EXPECT_EQ(cfg.certDir, "/etc/tamrel-apps/ingress-certs");
    EXPECT_EQ(cfg.webServerUnit, "sevlo");
    EXPECT_EQ(cfg.certbotAccountEmail, "admin@tamrel.invalid");
    EXPECT_EQ(cfg.certbotConnectorArgs, "--authenticator sevlo --sevlo");
  }
  {
    // Every value here has a detail that tidying would lose: a trailing slash, or spaces at an
    // end. Unlike the panel URL, the config directory keeps its final slash.
    ScopedEnv env;
    env.set("SEVLO_CONFIG_DIR", "/srv/sites/");
    env.set("SELF_SIGNED_CERT_DIR", "certs ");
    env.set("SEVLO_SERVICE_NAME", "web-edge");
    env.set("CERTBOT_ACCOUNT_EMAIL", " ");
    env.set("CERTBOT_SEVLO_CONNECTOR_ARGS", " --standalone ");
    env.set("SSL_CERT_FILE", "/ca.pem");
    env.set("SSL_CERT_DIR", "/ca ");
    const NodeSettings cfg = *readNodeSettings();
    EXPECT_EQ(cfg.configDir, "/srv/sites/");
    EXPECT_EQ(cfg.certDir, "certs ");
    EXPECT_EQ(cfg.webServerUnit, "web-edge");
    EXPECT_EQ(cfg.certbotAccountEmail, " ");
    EXPECT_EQ(cfg.certbotConnectorArgs, " --standalone ");
    const PanelAccess access = readPanelAccess();
    EXPECT_EQ(access.trust.file, "/ca.pem");
    EXPECT_EQ(access.trust.directory, "/ca ");
  }
}

TEST(ReadShutdownGraceTest, WholeSecondsOrRefused) {
  struct Case {
    std::optional<std::string> value;
    std::optional<long long> want;  // nullopt: refused
  };
  // Both ends of the range are accepted, and a leading zero does not mean octal: "086400" is
  // 86400. One second more is refused, as are signs, spaces, units and fractions.
  const Case cases[] = {
      {std::nullopt, 30}, {"", 30},   {"0", 0},   {"5", 5},    {"086400", 86400},   {"86401", {}},
      {"-1", {}},         {" 5", {}}, {"5s", {}}, {"1.5", {}}, {"99999999999", {}}, {"+3", {}},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("NODE_API_SHUTDOWN_GRACE", c.value);
    const auto grace = readShutdownGrace();
    // Names the row in each failure below, since the assertions themselves do not show which value
    // was being read.
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.want) {
      // ASSERT leaves the test at once, so the count on the next line is read only from a result
      // that holds one.
      ASSERT_TRUE(grace.has_value()) << grace.error().message();
      EXPECT_EQ(grace->count(), *c.want);
    } else {
      ASSERT_FALSE(grace.has_value());
      // Dereferencing c.value is sound because every refused row sets one; the unset row expects
      // 30 and takes the other branch.
      EXPECT_EQ(
          grace.error().message(),
          "NODE_API_SHUTDOWN_GRACE must be a whole number of seconds from 0 to 86400, not \"" +
              *c.value + "\"");
    }
  }
}

TEST(ReadSecondsSettingTest, WholeSecondsWithinTheBoundElseARefusal) {
  struct Case {
    std::optional<std::string> value;
    std::string want;  // the seconds, or the refusal's message
  };
  // Common start of the refusals; each row appends the offending value in quotes.
  const std::string refusal =
      "INGRESS_TEST_SECONDS must be a whole number of seconds from 0 to 100, not ";
  // The default of 42 and the limit of 100 come from the call below. The twenty-digit row is too
  // large for 64 bits and must be refused, not wrapped into range. In the last row the newline
  // appears as \x0a, which keeps the message on one line.
  const Case cases[] = {
      {std::nullopt, "42"},
      {"", "42"},
      {"0", "0"},
      {"100", "100"},
      {"007", "7"},
      {"101", refusal + "\"101\""},
      {"99999999999999999999", refusal + "\"99999999999999999999\""},
      {"-1", refusal + "\"-1\""},
      {" 5", refusal + "\" 5\""},
      {"5s", refusal + "\"5s\""},
      {"1.5", refusal + "\"1.5\""},
      {"+5", refusal + "\"+5\""},
      {"5\n", refusal + "\"5\\x0a\""},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("INGRESS_TEST_SECONDS", c.value);
    auto r = readSecondsSetting("INGRESS_TEST_SECONDS", std::chrono::seconds(42),
                                std::chrono::seconds(100));
    EXPECT_EQ(r ? std::to_string(r->count()) : r.error().message(), c.want)
        << c.value.value_or("<unset>");
  }
}

TEST(ReadSettingsTest, RestartWindowSettings) {
  struct Case {
    std::string burst;
    std::string interval;
    std::string want;  // "<burst>/<interval>", or the refusal's message
  };
  // The lower bounds differ: a burst of 0 is allowed, but an interval must be at least 1. Empty
  // strings give the defaults, 4 and 10.
  const Case cases[] = {
      {"", "", "4/10"},
      {"0", "1", "0/1"},
      {"10000", "86400", "10000/86400"},
      {"10001", "", "SEVLO_RESTART_BURST must be a whole number from 0 to 10000, not \"10001\""},
      {"-1", "", "SEVLO_RESTART_BURST must be a whole number from 0 to 10000, not \"-1\""},
      {"4", "0",
       "SEVLO_RESTART_INTERVAL must be a whole number of seconds from 1 to 86400, not \"0\""},
      {"4", "10s",
       "SEVLO_RESTART_INTERVAL must be a whole number of seconds from 1 to 86400, not \"10s\""},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("SEVLO_RESTART_BURST", c.burst);
    env.set("SEVLO_RESTART_INTERVAL", c.interval);
    const auto cfg = readNodeSettings();
    EXPECT_EQ(
        cfg ? std::to_string(cfg->restartBurst) + "/" + std::to_string(cfg->restartInterval.count())
            : cfg.error().message(),
        c.want)
        << c.burst << " " << c.interval;
  }
}

TEST(ReadSettingsTest, HowChangesGoLive) {
  struct Case {
    std::optional<std::string> apply;
    std::optional<std::string> test;
    std::string want;  // "<mode> [<word>]...", or the refusal's message
  };
  // The mode must match exactly, so a capital letter or a trailing space is refused. The test
  // command is split at runs of spaces, tabs and newlines, with none of them left in the words; an
  // empty command yields no words.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "restart"},
      {"restart", "", "restart"},
      {"reload", "  sevlo\t-t  -c /etc/sevlo/sevlo.conf\n",
       "reload [sevlo] [-t] [-c] [/etc/sevlo/sevlo.conf]"},
      {"Reload", std::nullopt, "SEVLO_APPLY must be restart or reload, not \"Reload\""},
      {"restart ", std::nullopt, "SEVLO_APPLY must be restart or reload, not \"restart \""},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("SEVLO_APPLY", c.apply);
    env.set("SEVLO_CONFIG_TEST_COMMAND", c.test);
    const auto cfg = readNodeSettings();
    std::string got;
    if (cfg) {
      got = cfg->applyMode == ApplyMode::kReload ? "reload" : "restart";
      // Brackets make the word boundaries visible: without them, one word containing a space would
      // look the same as two.
      for (const std::string& word : cfg->configTestCommand) got += " [" + word + "]";
    } else {
      got = cfg.error().message();
    }
    EXPECT_EQ(got, c.want) << c.apply.value_or("<unset>");
  }
}

TEST(ReadSettingsTest, CertificateChangesAndTheProbe) {
  struct Case {
    std::string key;
    std::string value;
    std::string want;  // "<on|off> <poll>/<settle> <probe host>|<port>/<interval>", or the refusal
  };
  // Follows the variable's name and precedes the quoted value in each probe address refusal.
  const std::string probeRefusal =
      " must be host:port or [address]:port, with a port from 1 to "
      "65535, not ";
  // Each row sets a single variable, so the rest of the expected string shows the defaults: on,
  // 30/10, no probe, 600. An IPv6 address needs brackets, because in "::1:443" the port cannot be
  // told from the address; the brackets are dropped from the stored host. Port 65535 passes and
  // port 0 does not, and a host that is empty or contains a space is refused.
  const Case cases[] = {
      {"SEVLO_APPLY_CERTIFICATE_CHANGES", "", "on 30/10 none/600"},
      {"SEVLO_APPLY_CERTIFICATE_CHANGES", "off", "off 30/10 none/600"},
      {"SEVLO_APPLY_CERTIFICATE_CHANGES", "On",
       "SEVLO_APPLY_CERTIFICATE_CHANGES must be on or off, not \"On\""},
      {"SEVLO_APPLY_CERTIFICATE_CHANGES", "yes",
       "SEVLO_APPLY_CERTIFICATE_CHANGES must be on or off, not \"yes\""},
      {"SEVLO_CERTIFICATE_POLL_INTERVAL", "1", "on 1/10 none/600"},
      {"SEVLO_CERTIFICATE_POLL_INTERVAL", "61",
       "SEVLO_CERTIFICATE_POLL_INTERVAL must be a whole number of seconds from 1 to 60, not "
       "\"61\""},
      {"SEVLO_CERTIFICATE_SETTLE_TIME", "0", "on 30/0 none/600"},
      {"SEVLO_TLS_PROBE_ADDR", "127.0.0.1:443", "on 30/10 127.0.0.1|443/600"},
      {"SEVLO_TLS_PROBE_ADDR", "[::1]:8443", "on 30/10 ::1|8443/600"},
      {"SEVLO_TLS_PROBE_ADDR", "localhost:65535", "on 30/10 localhost|65535/600"},
      {"SEVLO_TLS_PROBE_ADDR", "::1:443", "SEVLO_TLS_PROBE_ADDR" + probeRefusal + "\"::1:443\""},
      {"SEVLO_TLS_PROBE_ADDR", ":443", "SEVLO_TLS_PROBE_ADDR" + probeRefusal + "\":443\""},
      {"SEVLO_TLS_PROBE_ADDR", "host:0", "SEVLO_TLS_PROBE_ADDR" + probeRefusal + "\"host:0\""},
      {"SEVLO_TLS_PROBE_ADDR", "a b:443", "SEVLO_TLS_PROBE_ADDR" + probeRefusal + "\"a b:443\""},
      {"SEVLO_TLS_PROBE_INTERVAL", "5", "on 30/10 none/5"},
      {"SEVLO_TLS_PROBE_INTERVAL", "0",
       "SEVLO_TLS_PROBE_INTERVAL must be a whole number of seconds from 1 to 86400, not \"0\""},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set(c.key, c.value);
    const auto cfg = readNodeSettings();
    std::string got;
    if (cfg) {
      // The std::string conversion is needed because the conditional yields a plain character
      // pointer, and two of those cannot be joined with +.
      got = std::string(cfg->applyCertificateChanges ? "on " : "off ") +
            std::to_string(cfg->certificatePollInterval.count()) + "/" +
            std::to_string(cfg->certificateSettleTime.count()) + " " +
            (cfg->tlsProbe ? cfg->tlsProbe->host + "|" + std::to_string(cfg->tlsProbe->port)
                           : "none") +
            "/" + std::to_string(cfg->tlsProbeInterval.count());
    } else {
      got = cfg.error().message();
    }
    EXPECT_EQ(got, c.want) << c.key << "=" << c.value;
  }
}

TEST(ReadSettingsTest, FallbackUpgradeSettings) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // "<on|off> <steps in s> every <n> [<address>]... in <dir>", or the refusal
  };
  const std::string schedule =
      "CERTBOT_UPGRADE_SCHEDULE must be pauses such as \"1m,10m,100m,1d\" (a whole number and s, "
      "m, h or d each, from 1s to 30d), not ";
  const std::string addresses = "NODE_PUBLIC_ADDRS must be IP addresses separated by commas, not ";
  const Case cases[] = {
      {{}, "off 60,600,6000,86400 every 60 in /var/lib/tamrel-ingressd"},
      {{{"CERTBOT_UPGRADE_FALLBACK", "on"},
        {"CERTBOT_UPGRADE_SCHEDULE", "5s, 2m ,1h,30d"},
        {"CERTBOT_UPGRADE_CHECK_SECONDS", "1"},
        {"NODE_PUBLIC_ADDRS", "203.0.113.7, 2001:DB8::1 203.0.113.7"},
        {"NODE_STATE_DIR", "/srv/state"}},
       "on 5,120,3600,2592000 every 1 [203.0.113.7] [2001:db8::1] in /srv/state"},
      {{{"CERTBOT_UPGRADE_FALLBACK", "On"}},
       "CERTBOT_UPGRADE_FALLBACK must be off or on, not \"On\""},
      {{{"CERTBOT_UPGRADE_FALLBACK", "yes"}},
       "CERTBOT_UPGRADE_FALLBACK must be off or on, not \"yes\""},
      {{{"CERTBOT_UPGRADE_SCHEDULE", "1m,,1d"}}, schedule + "\"1m,,1d\""},
      {{{"CERTBOT_UPGRADE_SCHEDULE", "1m,"}}, schedule + "\"1m,\""},
      {{{"CERTBOT_UPGRADE_SCHEDULE", "90"}}, schedule + "\"90\""},
      {{{"CERTBOT_UPGRADE_SCHEDULE", "0s"}}, schedule + "\"0s\""},
      {{{"CERTBOT_UPGRADE_SCHEDULE", "31d"}}, schedule + "\"31d\""},
      {{{"CERTBOT_UPGRADE_SCHEDULE", "1w"}}, schedule + "\"1w\""},
      {{{"CERTBOT_UPGRADE_SCHEDULE", "-1m"}}, schedule + "\"-1m\""},
      {{{"CERTBOT_UPGRADE_CHECK_SECONDS", "0"}},
       "CERTBOT_UPGRADE_CHECK_SECONDS must be a whole number of seconds from 1 to 3600, not \"0\""},
      {{{"NODE_PUBLIC_ADDRS", "203.0.113.7,example.com"}},
       addresses + "\"203.0.113.7,example.com\""},
      {{{"NODE_PUBLIC_ADDRS", "203.0.113.7/32"}}, addresses + "\"203.0.113.7/32\""},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    // All five variables are set or unset for every row, so a value already in the surrounding
    // environment cannot change the result of a row that omits it.
    for (const char* key :
         {"CERTBOT_UPGRADE_FALLBACK", "CERTBOT_UPGRADE_SCHEDULE", "CERTBOT_UPGRADE_CHECK_SECONDS",
          "NODE_PUBLIC_ADDRS", "NODE_STATE_DIR"}) {
      auto it = c.env.find(key);
      // The second branch spells out the optional type because std::nullopt and a plain
      // std::string have no common type for the conditional.
      env.set(key, it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second));
    }
    const auto cfg = readNodeSettings();
    std::string got;
    if (cfg) {
      got = cfg->upgradeFallback ? "on" : "off";
      for (std::size_t i = 0; i < cfg->upgradeSchedule.size(); ++i) {
        // A space goes before the first pause and a comma before each later one, giving "off
        // 60,600,6000,86400".
        got += (i == 0 ? " " : ",") + std::to_string(cfg->upgradeSchedule[i].count());
      }
      got += " every " + std::to_string(cfg->upgradeCheckInterval.count());
      for (const std::string& a : cfg->publicAddresses) got += " [" + a + "]";
      got += " in " + cfg->stateDir;
    } else {
      got = cfg.error().message();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(TakeDaemonKeyTest, TakesTheValueAndLeavesNoCopyInTheEnvironment) {
  ScopedEnv env;
  env.set("DAEMON_KEY", std::nullopt);
  EXPECT_TRUE(takeDaemonKey().empty());

  // putenv makes these buffers the environment's own entries, as the start-up block is: the
  // value must be overwritten where it lies, in every entry (getenv reads the first).
  char first[] = "DAEMON_KEY= k/ secret";
  char second[] = "DAEMON_KEY=other";
  ASSERT_EQ(::putenv(first), 0);
  // Puts the second buffer ahead of the existing entries, which already include the first one, so
  // the name occurs twice and a lookup meets "other" first.
  std::vector<char*> entries{second};
  for (char** e = ::environ; *e != nullptr; ++e) entries.push_back(*e);
  // The environment is an array of pointers that ends at a null pointer; without it a scan would
  // run past the vector.
  entries.push_back(nullptr);
  // The original array is put back right after the call, since the vector's storage lasts only
  // until the end of this test. The unsetenv that follows also drops the pointer to the local
  // buffer, which putenv stored without copying.
  char** saved = ::environ;
  ::environ = entries.data();
  const SecretString key = takeDaemonKey();
  ::environ = saved;
  ::unsetenv("DAEMON_KEY");

  // The value comes from the entry that lies first in the array, not from the one added first.
  EXPECT_EQ(key.view(), "other");
  // The views get their length from the arrays, less the terminator, because a length found by
  // strlen would stop at the first zeroed byte and hide anything left after it.
  for (const std::string_view entry :
       {std::string_view(first, sizeof first - 1), std::string_view(second, sizeof second - 1)}) {
    EXPECT_TRUE(entry.starts_with("DAEMON_KEY="));
    // "DAEMON_KEY=" is 11 characters long, so the search starts at the value; npos means that
    // every byte from there on is zero.
    EXPECT_EQ(entry.find_first_not_of('\0', 11), std::string_view::npos) << entry;
  }
  EXPECT_EQ(::getenv("DAEMON_KEY"), nullptr);
}

TEST(SecretStringTest, MovedFromAndWipedStringsAreEmpty) {
  // Strings commonly keep a few characters inside the object and longer ones on the heap, so a
  // move copies bytes in one case and hands over a pointer in the other. The source must end up
  // empty both ways.
  for (const std::string& value : {std::string("short"), std::string(100, 'k')}) {
    SecretString a(value);
    SecretString b(std::move(a));
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): what a move leaves is checked
    EXPECT_EQ(b.view(), value);
    SecretString c;
    // Move assignment is separate code from the move construction above, so it is checked on its
    // own.
    c = std::move(b);
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): what a move leaves is checked
    EXPECT_EQ(c.view(), value);
    c.wipe();
    EXPECT_TRUE(c.empty());
  }
}

}  // namespace
}  // namespace ingress
