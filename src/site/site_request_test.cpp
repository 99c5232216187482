/*
 * Pins how request bodies turn into SiteRequest and CleanupRequest values, and that a site turned
 * into its object decodes back. The tables pair a body with the fields expected of it. The two
 * decoders differ in a point the cases bring out: text after the first JSON value empties a site
 * request but leaves a cleanup request as it was.
 */
#include "site/site_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ingress {
namespace {

TEST(DecodeSiteRequest, Table) {
  const std::string full =
      R"({"app_id":" shop ","domain":"A.test.","domains":["b.test",7,null],"include_www":true,)"
      R"("compute_private_ip":" 10.0.0.7 ","local_port":3000,"force_self_signed":true,"x":1})";
  // Blanks, capitals and the final dot come through untouched. In domains, 7 and null each hold
  // their place as an empty string, and the unknown key x is ignored.
  const SiteRequest all{.appID = " shop ",
                        .domain = "A.test.",
                        .domains = {"b.test", "", ""},
                        .includeWww = true,
                        .upstreamHost = " 10.0.0.7 ",
                        .upstreamPort = 3000,
                        .forceSelfSigned = true};
  struct Case {
    std::string body;
    SiteRequest want;
  };
  const Case cases[] = {
      {full, all},
      // Keys match without regard to case; the last match wins.
      {R"({"APP_ID":"a","App_Id":"b","Local_Port":1})", {.appID = "b", .upstreamPort = 1}},
      // A wrong type leaves only its own field zero.
      {R"({"app_id":1,"domain":"a.test","local_port":"80","include_www":"true",)"
       R"("domains":"a.test","compute_private_ip":false,"force_self_signed":1})",
       {.domain = "a.test"}},
      {R"({"local_port":80.0,"force_self_signed":[true],"app_id":"a"})", {.appID = "a"}},
      {R"({"local_port":null,"app_id":null,"domain":"d"})", {.domain = "d"}},
      // Anything but one whole JSON object leaves every field zero.
      {full + " x", {}},
      {R"({"app_id":"a"} {})", {}},
      {"{", {}},
      {"", {}},
      {"true", {}},
      {R"(["app_id","a"])", {}},
  };
  // The defaulted operator== compares every field, so a wrong value in a field the case leaves out
  // fails as well.
  for (const Case& c : cases) EXPECT_TRUE(decodeSiteRequest(c.body) == c.want) << c.body;
}

// What is kept of a site decodes back to it, raw values and all (force_self_signed is not kept).
TEST(DecodeSiteRequest, ItsObjectDecodesBackToIt) {
  // Port 70000 is beyond what planSiteFile accepts: the object must give back raw values, not
  // checked ones. forceSelfSigned starts true so that its loss shows.
  SiteRequest site{.appID = " shop/1 ",
                   .domain = "A.test.",
                   .domains = {"b.test", "", "<&>"},
                   .includeWww = true,
                   .upstreamHost = " 10.0.0.7 ",
                   .upstreamPort = 70000,
                   .forceSelfSigned = true};
  const SiteRequest back = decodeSiteRequestValue(json::Value(siteRequestObject(site)));
  site.forceSelfSigned = false;
  EXPECT_TRUE(back == site);
}

TEST(DecodeCleanupRequest, OnlyTheFirstValueCounts) {
  struct Case {
    std::string body;
    bool remove;
    std::string appID;
  };
  // The string "true" is not the JSON value true, so it asks for no removal. A number as app_id
  // leaves appID empty without clearing the removal flag.
  const Case cases[] = {
      {R"({"remove_app_config":true,"app_id":"shop"})", true, "shop"},
      {R"({"remove_app_config":true,"app_id":"shop"} trailing {)", true, "shop"},
      {R"({"REMOVE_APP_CONFIG":true,"app_id":"a","APP_ID":"b"})", true, "b"},
      {R"({"remove_app_config":"true","app_id":"shop"})", false, "shop"},
      {R"({"remove_app_config":true,"app_id":5})", true, ""},
      {"{", false, ""},
      {"", false, ""},
      {"[1]", false, ""},
  };
  for (const Case& c : cases) {
    const CleanupRequest got = decodeCleanupRequest(c.body);
    EXPECT_EQ(got.removeAppConfig, c.remove) << c.body;
    EXPECT_EQ(got.appID, c.appID) << c.body;
  }
}

}  // namespace
}  // namespace ingress
