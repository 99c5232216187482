/*
 * Pins certbot's argument list from the inside out: first how the connector setting is split and
 * completed, then which words count as choosing a plugin, and last the full command in its exact
 * order. The functions are pure, so the tests compare returned values and need no host or certbot.
 */
#include "cert/certbot_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ingress {
namespace {

using Args = std::vector<std::string>;

// Each row gives a setting and the full list expected from it. Rows whose words choose a plugin
// come back with nothing added; the others must start with the default pair, even when a quote or
// a capital letter makes a word merely look like a choice.
TEST(CertbotSevloConnectorArgsTest, FromTheSetting) {
  struct Case {
    std::string value;
    Args want;
  };
  const Case cases[] = {
      // The default, when the variable is unset or empty: its own words choose the plugin.
      {std::string(kDefaultCertbotConnectorArgs), {"--authenticator", "sevlo", "--sevlo"}},
      {" \t  \t", {"--authenticator", "sevlo"}},
      // U+3000, U+00A0, U+2028 and a line feed are white space as well.
      {"\u3000\u00a0\u2028\n", {"--authenticator", "sevlo"}},
      {"--sevlo", {"--authenticator", "sevlo", "--sevlo"}},
      {"--standalone", {"--standalone"}},
      {"-a sevlo", {"-a", "sevlo"}},
      {"--authenticator=x", {"--authenticator=x"}},
      {"  --webroot\t-w\n/var/www  ", {"--webroot", "-w", "/var/www"}},
      {"--sevlo\u2003--sevlo-port=8080\u00a0--dry-run",
       {"--authenticator", "sevlo", "--sevlo", "--sevlo-port=8080", "--dry-run"}},
      // No quoting: the quotes stay inside the words.
      {"'--standalone --x'", {"--authenticator", "sevlo", "'--standalone", "--x'"}},
      {"\"--nginx\"", {"--authenticator", "sevlo", "\"--nginx\""}},
      {"-asevlo --Standalone", {"--authenticator", "sevlo", "-asevlo", "--Standalone"}},
  };
  // The setting is printed on failure, since the rows share one assertion and would otherwise be
  // hard to tell apart.
  for (const Case& c : cases) EXPECT_EQ(certbotSevloConnectorArgs(c.value), c.want) << c.value;
}

TEST(CertbotArgsSelectPluginTest, ChoosingWords) {
  struct Case {
    Args args;
    bool want;
  };
  // The false rows are near misses that guard the exact comparison: "--authenticatorx" lacks the
  // "=" its prefix needs, "--webroot-path=/x" is longer than the whole word "--webroot", and a
  // blank before or after "--manual" spoils the match.
  const Case cases[] = {
      {{}, false},
      {{"--authenticator"}, true},
      {{"x", "-a"}, true},  // last, with nothing after it
      {{"--installer", "sevlo"}, true},
      {{"-i"}, true},
      {{"--standalone"}, true},
      {{"--webroot"}, true},
      {{"--nginx"}, true},
      {{"--apache"}, true},
      {{"--manual"}, true},
      {{"--authenticator=sevlo"}, true},
      {{"--installer="}, true},
      {{"-a=sevlo"}, true},
      {{"-i=sevlo"}, true},
      {{"--sevlo"}, false},
      {{"-asevlo"}, false},
      {{"-isevlo"}, false},
      {{"--Standalone"}, false},
      {{"-A"}, false},
      {{" --manual"}, false},
      {{"--manual "}, false},
      {{"--authenticatorx"}, false},
      {{"--webroot-path=/x"}, false},
      {{""}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets make word boundaries and blanks visible: {"x", "-a"} prints as [x][-a], and a list
    // holding one empty word prints as [] while an empty list prints nothing.
    for (const std::string& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(certbotArgsSelectPlugin(c.args), c.want) << shown;
  }
}

// One settings object is changed step by step, so each expectation depends on the assignments
// above it.
TEST(CertbotCertonlyArgsTest, OrderAndSettings) {
  NodeSettings cfg;
  // The settings are untouched here, so this also pins the default address and connector
  // arguments; changing either default breaks it.
  EXPECT_EQ(certbotCertonlyArgs(cfg, {"a.example", "b.example"}),
            (Args{"certonly", "--authenticator", "sevlo", "--sevlo", "--email",
                  "admin@tamrel.invalid", "--agree-tos", "--no-eff-email", "--non-interactive",
                  "-d", "a.example", "-d", "b.example"}));

  // A setting that chooses its own plugin replaces the default words entirely, leaving one word
  // between "certonly" and "--email".
  cfg.certbotConnectorArgs = "--standalone";
  EXPECT_EQ(certbotCertonlyArgs(cfg, {"x.test"}),
            (Args{"certonly", "--standalone", "--email", "admin@tamrel.invalid", "--agree-tos",
                  "--no-eff-email", "--non-interactive", "-d", "x.test"}));

  // Used verbatim, a lone blank included.
  cfg.certbotAccountEmail = " ";
  // A blank setting yields just the default pair, without the "--sevlo" that the untouched default
  // carries, whereas the blank address is passed on as it is.
  cfg.certbotConnectorArgs = " ";
  EXPECT_EQ(
      certbotCertonlyArgs(cfg, {"x.test", "y.test", "z.test"}),
      (Args{"certonly", "--authenticator", "sevlo", "--email", " ", "--agree-tos", "--no-eff-email",
            "--non-interactive", "-d", "x.test", "-d", "y.test", "-d", "z.test"}));

  cfg.certbotAccountEmail = "ops@example.org ";
  // The connector setting is still blank, so the words are "certonly", "--authenticator", "sevlo",
  // "--email" and then the address at index 4, its trailing blank kept.
  EXPECT_EQ(certbotCertonlyArgs(cfg, {"x.test"})[4], "ops@example.org ");
}

}  // namespace
}  // namespace ingress
