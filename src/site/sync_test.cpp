#include "site/sync.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "site/render.h"
#include "support/log_capture.h"
#include "support/recording_host.h"
#include "support/scoped_env.h"

namespace ingress {
namespace {

using test::RecordingHost;
using Calls = std::vector<std::string>;

const std::string kRestart = "run systemctl restart sevlo";
const Calls kWriteAndRestart = {"mkdir /sites 0750", "rewrite /sites/shop.conf 0640", kRestart};

// Sync against a recorder: what is written where, and when the web server restarts.
class SiteSync : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("SEVLO_SERVICE_NAME", std::nullopt);
    env_.set("SELF_SIGNED_CERT_DIR", "/certs");
  }
  NodeSettings cfg() const { return NodeSettings{.configDir = "/sites"}; }

  test::ScopedEnv env_;
};

TEST_F(SiteSync, RestartReadsTheUnitAtEveryCallAndNamesItInFailures) {
  RecordingHost host;
  ASSERT_TRUE(restartSevlo(host));
  env_.set("SEVLO_SERVICE_NAME", "web-edge");
  host.scriptRun("systemctl", {fail("exit status 3"), "unit failed\n", 3});
  Status failed = restartSevlo(host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "systemctl restart web-edge failed: exit status 3");
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->message(), "exit status 3");
  EXPECT_EQ(host.calls(), (Calls{kRestart, "run systemctl restart web-edge"}));
}

TEST_F(SiteSync, WritesTheSiteFileThenRestarts) {
  const SiteRequest site = decodeSiteRequest(
      R"({"app_id":"shop","domain":"shop.example","compute_private_ip":"10.0.0.7",)"
      R"("local_port":3000})");
  struct Case {
    std::string name;
    std::string failing;                    // calls starting so fail; "" for none
    std::string failure;                    // with this error
    std::optional<HostCommandRun> restart;  // nullopt: the restart succeeds
    bool certificate;                       // a self-signed pair is on the host
    std::string error;                      // "" for success
    Calls calls;
  };
  const Case cases[] = {
      {"plain site", "", "", std::nullopt, false, "", kWriteAndRestart},
      {"with a certificate pair", "", "", std::nullopt, true, "", kWriteAndRestart},
      {"directory fails: nothing written",
       "mkdir",
       "mkdir /sites: Permission denied",
       std::nullopt,
       false,
       "create Sevlo config directory failed: mkdir /sites: Permission denied",
       {"mkdir /sites 0750"}},
      {"write fails: no restart",
       "rewrite",
       "write /sites/shop.conf.tmp-a1B2c3: No space left on device",
       std::nullopt,
       false,
       "write Sevlo config failed: write /sites/shop.conf.tmp-a1B2c3: No space left on device",
       {"mkdir /sites 0750", "rewrite /sites/shop.conf 0640"}},
      {"restart fails: the file stays", "", "", HostCommandRun{fail("exit status 1"), "", 1}, false,
       "systemctl restart sevlo failed: exit status 1", kWriteAndRestart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    if (!c.failing.empty()) host.failCalls(c.failing, Error(c.failure));
    if (c.restart) host.scriptRun("systemctl", *c.restart);
    if (c.certificate) {
      host.addFile("/certs/shop.example.crt");
      host.addFile("/certs/shop.example.key");
    }
    LogCapture capture;

    const Status got = syncSevloSiteConfig(cfg(), host, site);

    EXPECT_EQ(got ? "" : got.error().message(), c.error);
    EXPECT_EQ(host.calls(), c.calls);
    // The sync adds no log entry of its own: program output is the runner's to log.
    EXPECT_EQ(capture.text(), "");
    const bool written = c.failing.empty();
    ASSERT_EQ(host.file("/sites/shop.conf").has_value(), written);
    if (!written) continue;
    // What was written is the rendering as the host showed it: the HTTPS shape with a pair.
    EXPECT_EQ(host.file("/sites/shop.conf"), renderSevloSiteConfig(host, site).value());
    EXPECT_EQ(host.file("/sites/shop.conf")->find("ssl_certificate /certs/shop.example.crt;") !=
                  std::string::npos,
              c.certificate);
  }
}

TEST_F(SiteSync, IfNamed) {
  const std::string site =
      R"({"app_id":"shop","domain":"shop.example","compute_private_ip":"10.0.0.7",)";
  struct Case {
    std::string name;
    std::string body;
    Calls calls;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"no body", "", {kRestart}, ""},
      {"blank body", " \n\u00a0", {kRestart}, ""},
      {"complete body", site + R"("local_port":3000})", kWriteAndRestart, ""},
      {"port 0: restart only", site + R"("local_port":0})", {kRestart}, ""},
      {"no domain: restart only",
       R"({"app_id":"shop","domains":["bad name"],"compute_private_ip":"10.0.0.7","local_port":1})",
       {kRestart},
       ""},
      // The www name alone does not name the site.
      {"www name only: restart only",
       R"({"app_id":"shop","domain":".","include_www":true,"compute_private_ip":"h","local_port":1})",
       {kRestart},
       ""},
      {"blank app_id: restart only",
       R"({"app_id":" ","domain":"a.com","compute_private_ip":"h","local_port":1})",
       {kRestart},
       ""},
      {"not json: restart only", "{", {kRestart}, ""},
      // Present but unusable values are reported, not passed over.
      {"bad address",
       site + R"("local_port":3000,"compute_private_ip":"a;b"})",
       {},
       "configure_ingress requires compute_private_ip"},
      {"port out of range",
       site + R"("local_port":70000})",
       {},
       "configure_ingress requires local_port from compute deployment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;

    Status got = syncSevloSiteIfNamed(cfg(), host, decodeSiteRequest(c.body));

    EXPECT_EQ(got ? "" : got.error().message(), c.error);
    EXPECT_EQ(host.calls(), c.calls);
  }
}

TEST_F(SiteSync, ConfigNamesTheFileByAppId) {
  RecordingHost host;
  ASSERT_TRUE(syncSevloSiteConfig(
      cfg(), host,
      decodeSiteRequest(R"({"app_id":"../a/b","domain":"a.com","compute_private_ip":"h",)"
                        R"("local_port":1})")));
  EXPECT_TRUE(host.file("/sites/_a_b.conf").has_value());

  Status failed = syncSevloSiteConfig(
      cfg(), host,
      decodeSiteRequest(
          R"({"app_id":" \t","domain":"a.com","compute_private_ip":"h","local_port":1})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Sevlo sync requires app_id");
  EXPECT_EQ(host.calls(), (Calls{"mkdir /sites 0750", "rewrite /sites/_a_b.conf 0640", kRestart}));
}

}  // namespace
}  // namespace ingress
