/*
 * Drives the sync functions against a RecordingHost, which stands in for the machine: it records
 * each call as text, can be told to fail some, and holds the files written. Most tests build a
 * WebServer on that host, run one sync and compare the returned error with the exact list of
 * calls, so an extra, lost or reordered step fails. The table cases each take a fresh host, so no
 * calls or files carry over.
 */
#include "site/sync.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "site/render.h"
#include "support/log_capture.h"
#include "support/recording_host.h"

namespace ingress {
namespace {

using test::RecordingHost;
using Calls = std::vector<std::string>;

const std::string kRestart = "run systemctl restart sevlo";
// The order matters: the folder is made before the file in it, and the restart comes last so that
// it loads the new file.
const Calls kWriteAndRestart = {"mkdir /sites 0750", "rewrite /sites/shop.conf 0640", kRestart};

// Sync against a recorder: what is written where, and when the web server restarts.
class SiteSync : public ::testing::Test {
 protected:
  // Names no config test command, so the expected calls go straight from the write to the restart.
  static NodeSettings cfg() { return NodeSettings{.configDir = "/sites", .certDir = "/certs"}; }
};

// Built through the real decoder and planner, so the site has passed the same checks as one from a
// route.
SiteFile shopSite() {
  return planSiteFile(decodeSiteRequest(R"({"app_id":"shop","domain":"shop.example",)"
                                        R"("compute_private_ip":"10.0.0.7","local_port":3000})"))
      .value();
}

// Calls applyNow directly, past the gate that the site changes go through, so each call is one
// restart.
TEST_F(SiteSync, RestartNamesTheUnitInFailures) {
  RecordingHost host;
  ASSERT_TRUE(WebServer(cfg(), host).applyNow());
  NodeSettings edge = cfg();
  edge.webServerUnit = "web-edge";
  // The scripted run carries an error, some output and an exit status; the message expected below
  // is made from the error alone.
  host.scriptRun("systemctl", {fail("exit status 3"), "unit failed\n", 3});
  Status failed = WebServer(edge, host).applyNow();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "systemctl restart web-edge failed: exit status 3");
  // Guards the next line, which reads through this pointer.
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->message(), "exit status 3");
  // The failed restart is recorded as well, and it is not tried again.
  EXPECT_EQ(host.calls(), (Calls{kRestart, "run systemctl restart web-edge"}));
}

TEST_F(SiteSync, WritesTheSiteFileThenRestarts) {
  const SiteFile site = shopSite();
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
       "write /sites/.tamrel-tmp-a1B2c3d4e5f6g7h8i9j0: No space left on device",
       std::nullopt,
       false,
       "write Sevlo config failed: write /sites/.tamrel-tmp-a1B2c3d4e5f6g7h8i9j0: No space left on device",
       {"mkdir /sites 0750", "rewrite /sites/shop.conf 0640"}},
      {"restart fails: the file stays", "", "", HostCommandRun{fail("exit status 1"), "", 1}, false,
       "systemctl restart sevlo failed: exit status 1", kWriteAndRestart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    // Matches by prefix: "mkdir" stands for "mkdir /sites 0750".
    if (!c.failing.empty()) host.failCalls(c.failing, Error(c.failure));
    if (c.restart) host.scriptRun("systemctl", *c.restart);
    if (c.certificate) {
      // The pair is looked up by the site's first name in certDir, so both halves carry that name.
      host.addFile("/certs/shop.example.crt");
      host.addFile("/certs/shop.example.key");
    }
    // Set up before the sync, so that the site file's entry is the first one captured.
    LogCapture capture;

    WebServer web(cfg(), host);
    const Status got = syncSevloSiteConfig(cfg(), host, web, site);

    EXPECT_EQ(got ? "" : got.error().message(), c.error);
    EXPECT_EQ(host.calls(), c.calls);
    // A failed restart leaves failing empty, so this is true there as well: the sync returns an
    // error, yet the file stays written and logged.
    const bool written = c.failing.empty();
    // The site file is logged with its app and names once written (the restart's entry follows).
    const std::vector<std::string> entries = capture.entries();
    EXPECT_EQ(entries.empty() ? "" : entries.front(),
              written ? "wrote site file /sites/shop.conf (app shop: shop.example)\n" : "");
    // Stops here on a mismatch, since the content is read through the optional below.
    ASSERT_EQ(host.file("/sites/shop.conf").has_value(), written);
    if (!written) continue;
    // What was written is the rendering as the host showed it: the HTTPS shape with a pair.
    EXPECT_EQ(host.file("/sites/shop.conf"),
              renderSevloSiteConfig(site, siteCertificate(host, "shop.example", "/certs")));
    // The comparison above has the renderer on both sides, so it would also pass if the renderer
    // ignored the pair. This looks for the certificate line in the text itself.
    EXPECT_EQ(host.file("/sites/shop.conf")->find("ssl_certificate /certs/shop.example.crt;") !=
                  std::string::npos,
              c.certificate);
  }
}

TEST_F(SiteSync, FollowsThePlan) {
  const std::string site =
      R"({"app_id":"shop","domain":"shop.example","compute_private_ip":"10.0.0.7",)";
  struct Case {
    std::string name;
    std::string body;
    // An empty list means that no host call was recorded, not even a restart.
    Calls calls;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"restart only", "", {kRestart}, ""},
      {"render and write", site + R"("local_port":3000})", kWriteAndRestart, ""},
      {"refused: nothing written, no restart",
       site + R"("local_port":3000,"compute_private_ip":"a;b"})",
       {},
       "configure_ingress requires compute_private_ip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    WebServer web(cfg(), host);
    // Decode, plan and sync in one chain. An empty body decodes to a site without an app_id, so
    // the plan holds no file and the sync is a restart alone.
    Status got = syncSevloSite(cfg(), host, web, planSite(decodeSiteRequest(c.body)));
    EXPECT_EQ(got ? "" : got.error().message(), c.error);
    EXPECT_EQ(host.calls(), c.calls);
  }
}

TEST_F(SiteSync, NamesTheFileByAppId) {
  RecordingHost host;
  WebServer web(cfg(), host);
  // The id reaches configPath as received, slashes and dots included, and must end as one file
  // name directly in /sites: "../a/b" becomes "_a_b.conf".
  ASSERT_TRUE(syncSevloSiteConfig(
      cfg(), host, web,
      planSiteFile(decodeSiteRequest(R"({"app_id":"../a/b","domain":"a.com",)"
                                     R"("compute_private_ip":"h","local_port":1})"))
          .value()));
  EXPECT_TRUE(host.file("/sites/_a_b.conf").has_value());
  EXPECT_EQ(host.calls(), (Calls{"mkdir /sites 0750", "rewrite /sites/_a_b.conf 0640", kRestart}));
}

}  // namespace
}  // namespace ingress
