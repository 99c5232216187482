#include "site/names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/scoped_env.h"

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
      {"case, outer dots and repeats fold into one", "", {"Example.COM.", "example.com", " \t "},
       {"example.com"}},
      {"primary first", "b.com", {"a.com", "B.com"}, {"b.com", "a.com"}},
      {"dropped primary: first extra leads", "bad name", {"a.com"}, {"a.com"}},
      {"dots only and blanks only", "...", {"  ", "\u00a0\u3000", ""}, {}},
      {"Unicode blanks trimmed", "\u2003Shop.Example.org\u00a0",
       {"\u0085a.com\u2028", "\u202fb.com\u205f"}, {"shop.example.org", "a.com", "b.com"}},
      {"blank before a trailing dot stays and drops the name", "a.com .", {"b.com. "}, {"b.com"}},
      {"non-ASCII letters whose lower case is ASCII", "\u212Aey.com", {"\u0130nfo.com"},
       {"key.com", "info.com"}},
      {"characters outside host names", "a b.com",
       {"a;b.com", "a{b.com", "a\"b.com", "a/b.com", "a.com:8080", "a\x01" "b.com",
        "ex\u00e4mple.com", "a}b.com"},
       {}},
      {"wildcard label and underscore stay", "*.example.com", {"my_app.example.com"},
       {"*.example.com", "my_app.example.com"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizedDomains(c.primary, c.extra), c.want);
  }
}

TEST(JobDomains, Table) {
  const std::pair<std::string, Names> cases[] = {
      {R"({"domain":"Example.com","domains":["api.example.com"],"include_www":true})",
       {"example.com", "api.example.com", "www.example.com"}},
      {R"({"domain":"example.com","include_www":false})", {"example.com"}},
      // No www name without a domain, whatever domains holds.
      {R"({"domain":"","domains":["a.com"],"include_www":true})", {"a.com"}},
      // The test is on the raw value: blanks are not empty, and "www.  " normalises to "www".
      {R"({"domain":"  ","domains":["a.com"],"include_www":true})", {"a.com", "www"}},
      {R"({"domain":"www.a.com","include_www":true})", {"www.a.com"}},
      // The prefix test is on the raw bytes: capitals get a www name of their own.
      {R"({"domain":"WWW.A.com","include_www":true})", {"www.a.com", "www.www.a.com"}},
      // The prefix goes before the blank, which then stays inside and drops the www name.
      {R"({"domain":" a.com","include_www":true})", {"a.com"}},
      // A www name already listed keeps its place.
      {R"({"domain":"a.com","domains":["www.a.com","b.com"],"include_www":true})",
       {"a.com", "www.a.com", "b.com"}},
      {R"({"DOMAIN":"a.com","Include_WWW":true})", {"a.com", "www.a.com"}},
      // Wrong types leave their field empty; the rest is read.
      {R"({"domain":5,"domains":["a.com",7,"b.com"],"include_www":"true"})", {"a.com", "b.com"}},
      {R"({"domain":"a.com","domains":"b.com"})", {"a.com"}},
      {R"({"domain":"a.com"} trailing)", {}},
      {"not json", {}},
      {R"(["a.com"])", {}},
  };
  for (const auto& [payload, want] : cases) {
    EXPECT_EQ(jobDomains(Job{.PayloadJSON = payload}), want) << payload;
  }
}

TEST(SafePath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unknown"},        {"..", "unknown"},       {"...", "."},
      {"....", "unknown"},    {"a/../b", "a__b"},      {"a\\b\\c", "a_b_c"},
      {" App.1 ", " App.1 "}, {"../../etc/x", "__etc_x"}, {".a.", ".a."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safePath(in), want) << in;
}

TEST(ConfigPath, JoinsAndCleans) {
  const Config cfg{.ConfigDir = "/srv/sevlo//sites/"};
  const std::pair<std::string, std::string> cases[] = {
      {"app-1", "/srv/sevlo/sites/app-1.conf"},
      {"..", "/srv/sevlo/sites/unknown.conf"},
      {" app ", "/srv/sevlo/sites/ app .conf"},
      {"a/b", "/srv/sevlo/sites/a_b.conf"},
      {"../../etc/passwd", "/srv/sevlo/sites/__etc_passwd.conf"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(configPath(cfg, id), want) << id;
}

class CertificatePathsTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("SELF_SIGNED_CERT_DIR", dir_ / "self"); }
  std::string live() const { return dir_ / "live"; }
  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST_F(CertificatePathsTest, PrefersACompleteLetsEncryptPair) {
  const std::string self = dir_ / "self";
  test::writeText(live() + "/full.example/fullchain.pem", "cert");
  test::writeText(live() + "/full.example/privkey.pem", "key");
  test::writeText(live() + "/chain-only.example/fullchain.pem", "cert");
  test::writeText(live() + "/key-only.example/privkey.pem", "key");
  struct Case {
    std::string domain;
    std::string cert;
    std::string key;
  };
  const Case cases[] = {
      {" Full.Example. ", live() + "/full.example/fullchain.pem",
       live() + "/full.example/privkey.pem"},
      {"chain-only.example", self + "/chain-only.example.crt", self + "/chain-only.example.key"},
      {"key-only.example", self + "/key-only.example.crt", self + "/key-only.example.key"},
      {"  ", self + "/unknown.crt", self + "/unknown.key"},
      // Only the three steps: the blank before the cut dot stays in the name.
      {"a.com .", self + "/a.com .crt", self + "/a.com .key"},
      {"../x/y", self + "/_x_y.crt", self + "/_x_y.key"},
  };
  for (const Case& c : cases) {
    const CertificatePaths got = certificatePaths(c.domain, live());
    EXPECT_EQ(got.cert, c.cert) << c.domain;
    EXPECT_EQ(got.key, c.key) << c.domain;
  }
}

TEST_F(CertificatePathsTest, ReadsTheSelfSignedFolderAtEveryCall) {
  env_.set("SELF_SIGNED_CERT_DIR", std::nullopt);
  EXPECT_EQ(certificatePaths("a.com", live()).cert, "/etc/tamrel-apps/ingress-certs/a.com.crt");
  env_.set("SELF_SIGNED_CERT_DIR", "/srv/certs/");
  EXPECT_EQ(certificatePaths("a.com", live()).key, "/srv/certs/a.com.key");
}

TEST(FileExists, Table) {
  test::TempDir dir;
  test::writeText(dir / "file", "x");
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "broken").c_str()), 0);
  const std::pair<std::string, bool> cases[] = {
      {dir / "file", true},     {dir / "link", true},  {dir / "broken", false},
      {dir.path(), false},      {dir / "none", false}, {"", false},
      // The name must not be cut at the NUL and find "file".
      {dir / std::string("file\0x", 6), false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(fileExists(path), want) << path;
}

}  // namespace
}  // namespace ingress
