#include "site/names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/files.h"
#include "support/e2e.h"
#include "support/recording_host.h"

namespace ingress {
namespace {

using Names = std::vector<std::string>;

TEST(NormalizedDomains, Table) {
  struct Case {
    std::string name;
    std::string primary;
    Names extra;
    Names want;
  };
  const Case cases[] = {
      {"case, outer dots and repeats fold into one",
       "",
       {"Example.COM.", "example.com", " \t "},
       {"example.com"}},
      {"primary first", "b.com", {"a.com", "B.com"}, {"b.com", "a.com"}},
      {"dropped primary: first extra leads", "bad name", {"a.com"}, {"a.com"}},
      {"dots only and blanks only", "...", {"  ", "\u00a0\u3000", ""}, {}},
      {"Unicode blanks trimmed",
       "\u2003Shop.Example.org\u00a0",
       {"\u0085a.com\u2028", "\u202fb.com\u205f"},
       {"shop.example.org", "a.com", "b.com"}},
      {"blank before a trailing dot stays and drops the name", "a.com .", {"b.com. "}, {"b.com"}},
      {"non-ASCII letters whose lower case is ASCII",
       "\u212Aey.com",
       {"\u0130nfo.com"},
       {"key.com", "info.com"}},
      {"characters outside host names",
       "a b.com",
       {"a;b.com", "a{b.com", "a\"b.com", "a/b.com", "a.com:8080", "a\001b.com", "ex\u00e4mple.com",
        "a}b.com"},
       {}},
      {"wildcard label and underscore stay",
       "*.example.com",
       {"my_app.example.com"},
       {"*.example.com", "my_app.example.com"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizedDomains(c.primary, c.extra), c.want);
  }
}

TEST(NormalizedDomains, KeepsOnlyNamesThatCouldBeDNSNames) {
  const std::string label63(63, 'a');
  // 4 labels of 63 and a dot between each: 255 characters; cut to 253 and 254.
  const std::string long255 = label63 + "." + label63 + "." + label63 + "." + label63;
  const std::string long253 = long255.substr(2);
  const std::string long254 = long255.substr(1);
  const std::pair<std::string, bool> cases[] = {
      {"example.test", true},
      {"localhost", true},
      {"*.example.test", true},
      {"*.test", true},
      {"_acme-challenge.example.test", true},
      {"a-b.x-y.test", true},
      {"xn--bcher-kva.test", true},
      {"1.2.3.4", true},
      {label63 + ".test", true},
      {long253, true},
      {"*", false},
      {"*.", false},
      {"a*b.example.test", false},
      {"*a.example.test", false},
      {"a.*.example.test", false},
      {"*.*.example.test", false},
      {"example.*", false},
      {"a..b.example.test", false},
      {label63 + "a.test", false},
      {long254, false},
      {"*." + long253.substr(1), false},  // the wildcard label counts: 254
      {"-a.test", false},
      {"a-.test", false},
      {"a.-b.test", false},
      {"a.b-.test", false},
      {"-", false},
  };
  for (const auto& [name, kept] : cases) {
    SCOPED_TRACE(name);
    const Names want = kept ? Names{name} : Names{};
    EXPECT_EQ(normalizedDomains(name, {}), want);
    // The list builders share the rule, so certbot and openssl get the same list.
    EXPECT_EQ(siteNames(decodeSiteRequest(R"({"domains":[")" + name + R"("]})")).certificate, want);
    EXPECT_EQ(isDNSName(name, true), kept);
  }
  // A name cut away leaves its place to the next one; none left gives an empty list.
  EXPECT_EQ(normalizedDomains("*", {"a..b.test", "ok.test"}), Names{"ok.test"});
  EXPECT_EQ(siteNames(decodeSiteRequest(R"({"domain":"-x.test","include_www":true})")).certificate,
            Names{});
  EXPECT_EQ(siteNames(decodeSiteRequest(R"({"domain":"x-.test","domains":["y.test"],)"
                                        R"("include_www":true})"))
                .certificate,
            Names{"y.test"});
}

TEST(IsUpstreamHost, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"10.0.0.7", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"010.001.000.1", true},
      {"app-host_1.internal", true},
      {"Host.Example", true},
      {"10.0.0.7a", true},  // not digits only: a host name whose last label is "7a"
      {"db", true},
      {"999.1.1.1", false},
      {"1.2.3.256", false},
      {"1.2.3.4.5", false},
      {"1.2.3", false},
      {"1..2.3", false},
      {"1.2.3.4.", false},
      {".1.2.3", false},
      {"1234", false},
      {"99999999999999999999.1.1.1", false},
      {"", false},
      {"*.example.test", false},
      {"a*b", false},
      {"a..b", false},
      {"-a.internal", false},
      {"a-.internal", false},
      {std::string(64, 'h'), false},
      {"h;", false},
      {"[::1]", false},
      {"10.0.0.1:80", false},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(isUpstreamHost(address), want) << address;
}

TEST(SiteNames, Table) {
  struct Case {
    std::string payload;
    Names certificate;
    Names server;  // the certificate names without a www name the rule added
  };
  const Case cases[] = {
      {R"({"domain":"Example.com","domains":["api.example.com"],"include_www":true})",
       {"example.com", "api.example.com", "www.example.com"},
       {"example.com", "api.example.com"}},
      {R"({"domain":"example.com","include_www":false})", {"example.com"}, {"example.com"}},
      // No www name without a domain, whatever domains holds.
      {R"({"domain":"","domains":["a.com"],"include_www":true})", {"a.com"}, {"a.com"}},
      // The test is on the raw value: blanks are not empty, and "www.  " normalises to "www".
      {R"({"domain":"  ","domains":["a.com"],"include_www":true})", {"a.com", "www"}, {"a.com"}},
      {R"({"domain":"www.a.com","include_www":true})", {"www.a.com"}, {"www.a.com"}},
      // The prefix test is on the raw bytes: capitals get a www name of their own.
      {R"({"domain":"WWW.A.com","include_www":true})",
       {"www.a.com", "www.www.a.com"},
       {"www.a.com"}},
      // The prefix goes before the blank, which then stays inside and drops the www name.
      {R"({"domain":" a.com","include_www":true})", {"a.com"}, {"a.com"}},
      // A www name already listed keeps its place, in both lists.
      {R"({"domain":"a.com","domains":["www.a.com","b.com"],"include_www":true})",
       {"a.com", "www.a.com", "b.com"},
       {"a.com", "www.a.com", "b.com"}},
      {R"({"DOMAIN":"a.com","Include_WWW":true})", {"a.com", "www.a.com"}, {"a.com"}},
      // Wrong types leave their field empty; the rest is read.
      {R"({"domain":5,"domains":["a.com",7,"b.com"],"include_www":"true"})",
       {"a.com", "b.com"},
       {"a.com", "b.com"}},
      {R"({"domain":"a.com","domains":"b.com"})", {"a.com"}, {"a.com"}},
      {R"({"domain":"a.com"} trailing)", {}, {}},
      {"not json", {}, {}},
      {R"(["a.com"])", {}, {}},
  };
  for (const Case& c : cases) {
    const SiteNames names = siteNames(decodeSiteRequest(c.payload));
    EXPECT_EQ(names.certificate, c.certificate) << c.payload;
    EXPECT_EQ(names.server, c.server) << c.payload;
  }
}

TEST(JoinNames, Separators) {
  EXPECT_EQ(joinNames({}, ','), "");
  EXPECT_EQ(joinNames({"a.test"}, ','), "a.test");
  EXPECT_EQ(joinNames({"a.test", "b.test", "c.test"}, ' '), "a.test b.test c.test");
}

TEST(SafePath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unknown"},        {"..", "unknown"},          {"...", "."},
      {"....", "unknown"},    {"a/../b", "a__b"},         {"a\\b\\c", "a_b_c"},
      {" App.1 ", " App.1 "}, {"../../etc/x", "__etc_x"}, {".a.", ".a."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safePath(in), want) << in;
}

TEST(ConfigPath, JoinsAndCleans) {
  const NodeSettings cfg{.configDir = "/srv/sevlo//sites/"};
  const std::pair<std::string, std::string> cases[] = {
      {"app-1", "/srv/sevlo/sites/app-1.conf"},
      {"..", "/srv/sevlo/sites/unknown.conf"},
      {" app ", "/srv/sevlo/sites/ app .conf"},
      {"a/b", "/srv/sevlo/sites/a_b.conf"},
      {"../../etc/passwd", "/srv/sevlo/sites/__etc_passwd.conf"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(configPath(cfg, id), want) << id;
}

}  // namespace
}  // namespace ingress
