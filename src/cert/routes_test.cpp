// The certificate routes against a recorder: the programs run, the files written and the
// answer, with the recorder's fixed clock.
#include "cert/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/log_capture.h"
#include "support/openssl_output.h"
#include "support/recording_host.h"

namespace ingress {
namespace {

using test::RecordingHost;
using Calls = std::vector<std::string>;

std::string siteFixture(const std::string& name) {
  // INGRESS_FIXTURES_DIR has to be a string macro set by the build; the file does not compile
  // without it.
  return test::readText(std::string(INGRESS_FIXTURES_DIR) + "/" + name);
}

// Follows one configure through the fallback: certbot fails, openssl makes the pair, and the
// site's file and the restart follow. No UpgradeBook is passed, so the handler's book steps are
// skipped.
TEST(CertificateRoutes, SSLConfigureFallsBackAndRendersTheSelfSignedPair) {
  const NodeSettings cfg{.configDir = "/sites", .certDir = "/certs"};
  RecordingHost host;
  host.scriptRun("certbot", {fail("exit status 1"), "challenge failed\n", 1});
  // What openssl leaves in its private folder.
  const std::string work = test::opensslWorkDir("/certs") + "/";
  // These are the request's names after clean-up ("Example.com." becomes example.com), because
  // generateSelfSignedCertificate checks the new pair against that list.
  test::addOpensslOutput(host, "/certs", {"example.com", "shop.example.com"});
  LogCapture capture;

  WebServer web(cfg, host);
  Response w;
  // The capital, the trailing dot and the spaces around the address check that input is
  // normalised. The body has all that a site file needs; without local_port, for instance, the
  // sync would only restart.
  handleSSLConfigure(
      cfg, host, web,
      Request{.body =
                  R"({"app_id":"shop","domains":["Example.com.","shop.example.com"],)"
                  R"("include_www":false,"compute_private_ip":" 10.0.0.7 ","local_port":3000})"},
      w);

  // A failed certbot still answers success, with a warning in the data. The date is one calendar
  // year after the recorder's clock, in UTC. The text is compared whole, so key order and the
  // final newline count.
  EXPECT_EQ(w.body,
            R"({"data":{"certificate_until":"2028-03-01T10:00:00Z","ssl_managed_by":"self_signed",)"
            R"("ssl_status":"self_signed","warning":"Let's Encrypt unavailable; using )"
            R"(self-signed certificate until DNS is ready"},"error":null,)"
            R"("message":"SSL configured","status":"success","task_id":""})"
            "\n");
  // The order matters as much as the calls: both halves are synced before the renames, the record
  // is removed only after them, and the single restart comes last, once the site's file is in
  // place.
  EXPECT_EQ(host.calls(),
            (Calls{
                // One line: the program and its arguments.
                // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
                "run certbot certonly --authenticator sevlo --sevlo --email admin@tamrel.invalid "
                "--agree-tos --no-eff-email --non-interactive -d example.com -d shop.example.com",
                "mkdir /certs 0750",
                "replace /certs/example.com.openssl.cnf 0640 keep",
                "mkdtemp /certs/.tamrel-openssl-",
                "run openssl req -x509 -nodes -newkey rsa:2048 -days 365 -keyout " + work +
                    "example.com.key -out " + work +
                    "example.com.crt -config /certs/example.com.openssl.cnf",
                // Checked, then synced before it is placed.
                "chmod " + work + "example.com.key 0600",
                "chmod " + work + "example.com.crt 0644",
                "sync " + work + "example.com.key",
                "sync " + work + "example.com.crt",
                // No previous pair to keep; the record, then the two renames.
                "link /certs/example.com.key " + work + "previous-key",
                "link /certs/example.com.crt " + work + "previous-cert",
                "sync " + test::opensslWorkDir("/certs"),
                "replace " + work + "record 0600 drop",
                "rename " + work + "example.com.key /certs/example.com.key",
                "rename " + work + "example.com.crt /certs/example.com.crt",
                "sync /certs",
                "remove " + work + "record",
                "rmtree " + test::opensslWorkDir("/certs"),
                "mkdir /sites 0750",
                "rewrite /sites/shop.conf 0640",
                "run systemctl restart sevlo",
            }));
  // The site now serves the pair just made.
  std::string want = siteFixture("site_tls.conf");
  // The lengths 6 and 5 are those of "@CERT@" and "@KEY@". Only the first occurrence of each is
  // replaced, and a fixture lacking one makes replace throw std::out_of_range.
  want.replace(want.find("@CERT@"), 6, "/certs/example.com.crt");
  want.replace(want.find("@KEY@"), 5, "/certs/example.com.key");
  // The file must name the final paths in /certs, not those in openssl's work folder, which is
  // deleted by then.
  EXPECT_EQ(host.file("/sites/shop.conf"), want);
}

}  // namespace
}  // namespace ingress
