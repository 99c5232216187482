// The one place that spells the payload keys of the site and certificate routes.
#include "site/site_request.h"

#include "core/json_read.h"

namespace ingress {

SiteRequest decodeSiteRequest(std::string_view body) {
  // A parse failure, text after the value included, becomes an empty value here, so the fields all
  // read as zero: {"app_id":"a"} {} gives an empty appID, not "a".
  return decodeSiteRequestValue(json::parseOrEmpty(body));
}

SiteRequest decodeSiteRequestValue(const json::Value& payload) {
  json::Fields fields(payload, "site payload");
  // Each read stands alone, so a local_port of "80" gives 0 and leaves the other fields as they
  // are. No range is checked: 70000 passes through for planSiteFile to refuse.
  return SiteRequest{.appID = fields.string("app_id"),
                     .domain = fields.string("domain"),
                     .domains = fields.strings("domains"),
                     .includeWww = fields.boolean("include_www"),
                     .upstreamHost = fields.string("compute_private_ip"),
                     .upstreamPort = fields.integer("local_port"),
                     .forceSelfSigned = fields.boolean("force_self_signed")};
}

json::Object siteRequestObject(const SiteRequest& site) {
  json::Array domains;
  // Empty strings are written too, so the list keeps its length and order when decoded again.
  for (const std::string& d : site.domains) domains.emplace_back(d);
  return json::Object{{"app_id", site.appID},
                      {"domain", site.domain},
                      {"domains", std::move(domains)},
                      {"include_www", site.includeWww},
                      {"compute_private_ip", site.upstreamHost},
                      {"local_port", site.upstreamPort}};
}

CleanupRequest decodeCleanupRequest(std::string_view body) {
  Result<json::Value> parsed = json::parseFirst(body);
  // A body that fails to parse counts as an empty object: removeAppConfig stays false, so it asks
  // for no removal.
  const json::Value payload = parsed ? std::move(*parsed) : json::Value(json::Object{});
  json::Fields fields(payload, "cleanup request");
  return CleanupRequest{.removeAppConfig = fields.boolean("remove_app_config"),
                        .appID = fields.string("app_id")};
}

}  // namespace ingress
