#include "site/sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace ingress {
namespace {

// The stub systemctl first on PATH, recording into a folder of the test's own.
class SiteSync : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PATH", std::string(INGRESS_STUBS_DIR) + ":" + ::getenv("PATH"));
    env_.set("STUB_RECORD_DIR", dir_.path());
    env_.set("SEVLO_SERVICE_NAME", std::nullopt);
    env_.set("SELF_SIGNED_CERT_DIR", dir_ / "certs");
  }
  std::string calls() const {
    return test::pathExists(dir_ / "systemctl.calls") ? test::readText(dir_ / "systemctl.calls")
                                                      : "";
  }
  NodeSettings cfg() const { return NodeSettings{.configDir = dir_ / "sites"}; }

  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST_F(SiteSync, RestartReadsTheUnitAtEveryCallAndNamesItInFailures) {
  LogCapture log;
  ASSERT_TRUE(restartSevlo());
  env_.set("SEVLO_SERVICE_NAME", "web-edge");
  test::writeText(dir_ / "systemctl.output", "unit failed\n");
  test::writeText(dir_ / "systemctl.exit", "3");
  Status failed = restartSevlo();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "systemctl restart web-edge failed: exit status 3");
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->message(), "exit status 3");
  EXPECT_EQ(calls(), "restart\tsevlo\t\nrestart\tweb-edge\t\n");
  EXPECT_EQ(log.entries(), std::vector<std::string>{"unit failed\n"});
}

TEST_F(SiteSync, IfNamed) {
  const std::string site =
      R"({"app_id":"shop","domain":"shop.example","compute_private_ip":"10.0.0.7",)";
  struct Case {
    std::string name;
    std::string body;
    bool writes;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"no body", "", false, ""},
      {"blank body", " \n\u00a0", false, ""},
      {"complete body", site + R"("local_port":3000})", true, ""},
      {"port 0: restart only", site + R"("local_port":0})", false, ""},
      {"no domain: restart only",
       R"({"app_id":"shop","domains":["bad name"],"compute_private_ip":"10.0.0.7","local_port":1})",
       false, ""},
      // The www name alone does not name the site.
      {"www name only: restart only",
       R"({"app_id":"shop","domain":".","include_www":true,"compute_private_ip":"h","local_port":1})",
       false, ""},
      {"blank app_id: restart only",
       R"({"app_id":" ","domain":"a.com","compute_private_ip":"h","local_port":1})", false, ""},
      {"not json: restart only", "{", false, ""},
      // Present but unusable values are reported, not passed over.
      {"bad address", site + R"("local_port":3000,"compute_private_ip":"a;b"})", false,
       "configure_ingress requires compute_private_ip"},
      {"port out of range", site + R"("local_port":70000})", false,
       "configure_ingress requires local_port from compute deployment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "sites");
    std::filesystem::remove(dir_ / "systemctl.calls");

    Status got = syncSevloSiteIfNamed(cfg(), decodeSiteRequest(c.body));

    EXPECT_EQ(got ? "" : got.error().message(), c.error);
    EXPECT_EQ(test::pathExists(dir_ / "sites/shop.conf"), c.writes);
    EXPECT_EQ(calls(), c.error.empty() ? "restart\tsevlo\t\n" : "");
  }
}

TEST_F(SiteSync, ConfigNamesTheFileByAppID) {
  ASSERT_TRUE(syncSevloSiteConfig(
      cfg(), decodeSiteRequest(R"({"app_id":"shop","domain":"a.com","compute_private_ip":"h",)"
                               R"("local_port":1})")));
  EXPECT_TRUE(test::pathExists(dir_ / "sites/shop.conf"));

  Status failed = syncSevloSiteConfig(cfg(), decodeSiteRequest(
      R"({"app_id":" \t","domain":"a.com","compute_private_ip":"h","local_port":1})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Sevlo sync requires app_id");
  EXPECT_EQ(calls(), "restart\tsevlo\t\n");
}

}  // namespace
}  // namespace ingress
