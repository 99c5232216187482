/*
 * Runs request bodies through decodeSiteRequest and on into planSiteFile or planSite, so the
 * tables pin the decoding and the checks together. The first test holds which refusal wins when
 * several parts are wrong, the second what an accepted site looks like, and the third when
 * planSite asks for a site file at all. The tests share the refusal texts below and compare them
 * whole, so a change of wording in the planner fails here.
 */
#include "site/site_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ingress {
namespace {

// These four stand in the order of the checks: id, names, address, port.
const std::string kAppID = "Sevlo sync requires app_id";
const std::string kDomain = "configure_ingress requires at least one domain";
const std::string kAddress = "configure_ingress requires compute_private_ip";
const std::string kPort = "configure_ingress requires local_port from compute deployment";

// Where a body is wrong in two ways, the expected text belongs to the earlier check: with a blank
// address and port 0, the address is reported.
TEST(PlanSiteFile, ChecksInOrder) {
  const std::string site = R"({"app_id":"a","domain":"a.com","compute_private_ip":"10.0.0.1",)";
  // Ports must be judged as 64-bit integers before they are narrowed. Cut to 16 bits first, -8080
  // would read as 57456 and 9223372036854775807 as 65535, both in range. 8080.0 and "8080" do not
  // count as integers and decode to 0.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", kAppID},
      {"", kAppID},
      {R"({"app_id":" \t","domain":"a.com","compute_private_ip":"h","local_port":1})", kAppID},
      // app_id comes first, then the names.
      {R"({"app_id":"","domain":"bad name"})", kAppID},
      {R"({"app_id":"a","compute_private_ip":"10.0.0.1","local_port":80} x)", kAppID},
      {R"({"app_id":"a","domain":"bad name","domains":["a;b"],"compute_private_ip":"h",)"
       R"("local_port":80})",
       kDomain},
      // The www name does not count.
      {R"({"app_id":"a","domain":".","include_www":true,"compute_private_ip":"h","local_port":1})",
       kDomain},
      // The address is tested before the port.
      {R"({"app_id":"a","domain":"a.com","compute_private_ip":" ","local_port":0})", kAddress},
      {R"({"app_id":"a","domain":"a.com","local_port":80})", kAddress},
      {site + R"("local_port":80,"compute_private_ip":"10.0.0.1;"})", kAddress},
      {site + R"("local_port":80,"compute_private_ip":"a{b"})", kAddress},
      {site + R"("local_port":80,"compute_private_ip":"10.0 .0.1"})", kAddress},
      {site + R"("local_port":80,"compute_private_ip":"10.0.0.1:80"})", kAddress},
      {site + R"("local_port":80,"compute_private_ip":"10.0.0.1/x"})", kAddress},
      {site + R"("local_port":80,"compute_private_ip":"[::1]"})", kAddress},
      // Only what the web server can take as an address or a host name.
      {site + R"("local_port":80,"compute_private_ip":"999.1.1.1"})", kAddress},
      {site + R"("local_port":80,"compute_private_ip":"1.2.3.4.5"})", kAddress},
      {site + R"("local_port":80,"compute_private_ip":"a..b"})", kAddress},
      {site + R"("local_port":80,"compute_private_ip":"-host"})", kAddress},
      {site + R"("local_port":0,"compute_private_ip":"*.internal"})", kAddress},
      {R"({"app_id":"a","domain":"*","compute_private_ip":"h","local_port":80})", kDomain},
      {R"({"app_id":"a","domain":"a*b.example.test","compute_private_ip":"h","local_port":80})",
       kDomain},
      {site + R"("local_port":0})", kPort},
      {site + R"("local_port":-8080})", kPort},
      {site + R"("local_port":"8080"})", kPort},
      {site + R"("local_port":8080.0})", kPort},
      {site + R"("local_port":8e3})", kPort},
      {site + R"("local_port":65536})", kPort},
      {site + R"("local_port":9223372036854775807})", kPort},
      {site + R"("local_port":null})", kPort},
      {R"({"app_id":"a","domain":"a.com","compute_private_ip":"10.0.0.1"})", kPort},
  };
  for (const auto& [payload, want] : cases) {
    const Result<SiteFile> got = planSiteFile(decodeSiteRequest(payload));
    // Stops the test at the first body wrongly accepted, since error() below needs a refusal.
    ASSERT_FALSE(got) << payload;
    EXPECT_EQ(got.error().message(), want) << payload;
    // A refusal stands alone: it wraps no lower error.
    EXPECT_EQ(got.error().cause(), nullptr);
  }
}

TEST(PlanSiteFile, KeepsTheIdAsReceivedAndTrimsTheAddress) {
  const Result<SiteFile> got = planSiteFile(decodeSiteRequest(
      R"({"app_id":" shop ","domain":"","domains":["Example.com.","b.com","EXAMPLE.com"],)"
      R"("include_www":true,"compute_private_ip":"\u3000Host_1.internal\n","local_port":65535})"));
  ASSERT_TRUE(got) << got.error().message();
  // The blanks must survive, because the id names the file: a trimmed id would name a different
  // one.
  EXPECT_EQ(got->appID, " shop ");
  EXPECT_EQ(got->serverNames, (std::vector<std::string>{"example.com", "b.com"}));
  // Unlike the server names, the host keeps its letter case, and an underscore is accepted in it.
  EXPECT_EQ(got->upstream.host, "Host_1.internal");
  // The top of the range; 65536 is refused in the table above.
  EXPECT_EQ(got->upstream.port, 65535);
}

TEST(PlanSite, RendersOnlyWhatTheBodyNamesWhole) {
  const std::string site =
      R"({"app_id":"shop","domain":"shop.example","include_www":true,"compute_private_ip":"h",)";
  struct Case {
    std::string name;
    std::string body;
    bool rendered;        // the plan holds a site file or its refusal
    std::string refusal;  // when rendered: "" for a site file
  };
  const Case cases[] = {
      {"no body", "", false, ""},
      {"blank body", " \n\u00a0", false, ""},
      {"complete body", site + R"("local_port":3000})", true, ""},
      {"port 0", site + R"("local_port":0})", false, ""},
      {"no usable domain",
       R"({"app_id":"shop","domains":["bad name"],"compute_private_ip":"h","local_port":1})", false,
       ""},
      // The www name alone does not name the site.
      {"www name only",
       R"({"app_id":"shop","domain":".","include_www":true,"compute_private_ip":"h","local_port":1})",
       false, ""},
      {"blank app_id", R"({"app_id":" ","domain":"a.com","compute_private_ip":"h","local_port":1})",
       false, ""},
      {"blank address", site + R"("local_port":1,"compute_private_ip":" "})", false, ""},
      {"not json", "{", false, ""},
      // Present but unusable values are reported, not passed over.
      {"bad address", site + R"("local_port":3000,"compute_private_ip":"a;b"})", true, kAddress},
      {"port out of range", site + R"("local_port":70000})", true, kPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SitePlan plan = planSite(decodeSiteRequest(c.body));
    // The outer layer first: port 0 gives no file, so a restart alone, while 70000 is above 0,
    // reaches planSiteFile and comes back as a refusal.
    ASSERT_EQ(plan.file.has_value(), c.rendered);
    if (!c.rendered) continue;
    // The inner layer: the Result is either a site file, compared as an empty text, or the
    // refusal.
    EXPECT_EQ(*plan.file ? "" : plan.file->error().message(), c.refusal);
  }
  // The certificate names carry the www name; the site file's names do not.
  const SitePlan plan = planSite(decodeSiteRequest(site + R"("local_port":3000})"));
  EXPECT_EQ(plan.certificateNames, (std::vector<std::string>{"shop.example", "www.shop.example"}));
  // Both layers must hold before the names are read: the optional is filled and the Result inside
  // it is a site file.
  ASSERT_TRUE(plan.file && *plan.file);
  EXPECT_EQ((*plan.file)->serverNames, std::vector<std::string>{"shop.example"});
}

}  // namespace
}  // namespace ingress
