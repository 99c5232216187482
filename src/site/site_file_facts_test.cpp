// Reading a site file back: what the metrics show and the renewal watch watches.
#include "site/site_file_facts.h"

#include <gtest/gtest.h>

#include <string>

#include "support/e2e.h"

namespace ingress {
namespace {

std::string fixture(const std::string& name) {
  return test::readText(std::string(INGRESS_FIXTURES_DIR) + "/" + name);
}

std::string tlsSite(const std::string& cert) {
  std::string text = fixture("site_tls.conf");
  text.replace(text.find("@CERT@"), 6, cert);
  text.replace(text.find("@KEY@"), 5, cert + ".key");
  return text;
}

TEST(SiteFileFacts, ReadsTheFirstServerNameAndThePairTheServerLoads) {
  struct Case {
    std::string text;
    std::string domain;
    std::string cert;
    std::string key;
  } cases[] = {
      {fixture("site_plain.conf"), "example.com", "", ""},
      {tlsSite("/etc/letsencrypt/live/example.com/fullchain.pem"), "example.com",
       "/etc/letsencrypt/live/example.com/fullchain.pem",
       "/etc/letsencrypt/live/example.com/fullchain.pem.key"},
      // Edited by hand: tabs, no final newline, other directives sharing a prefix.
      {"server {\n\tserver_names_hash x;\n\tserver_name  a.test\tb.test ;\n"
       "\tssl_certificate_key /k.pem;\n\tssl_certificate /c.pem;",
       "a.test", "/c.pem", "/k.pem"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    const SiteFileFacts facts = readSiteFileFacts(c.text);
    EXPECT_EQ(facts.firstDomain, c.domain) << c.text;
    EXPECT_EQ(facts.certificatePath, c.cert) << c.text;
    EXPECT_EQ(facts.keyPath, c.key) << c.text;
  }
}

}  // namespace
}  // namespace ingress
