// The one place that spells the payload keys of the site and certificate routes.
#include "site/site_request.h"

#include "core/json_read.h"

namespace ingress {

SiteRequest decodeSiteRequest(std::string_view body) {
  const json::Value payload = json::parseOrEmpty(body);
  json::Fields fields(payload, "site payload");
  return SiteRequest{.appID = fields.string("app_id"),
                     .domain = fields.string("domain"),
                     .domains = fields.strings("domains"),
                     .includeWww = fields.boolean("include_www"),
                     .upstreamHost = fields.string("compute_private_ip"),
                     .upstreamPort = fields.integer("local_port"),
                     .forceSelfSigned = fields.boolean("force_self_signed")};
}

CleanupRequest decodeCleanupRequest(std::string_view body) {
  Result<json::Value> parsed = json::parseFirst(body);
  const json::Value payload = parsed ? std::move(*parsed) : json::Value(json::Object{});
  json::Fields fields(payload, "cleanup request");
  return CleanupRequest{.removeAppConfig = fields.boolean("remove_app_config"),
                        .appID = fields.string("app_id")};
}

}  // namespace ingress
