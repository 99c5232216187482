// What the site and certificate routes read from a request body, decoded once at the route.
// The site and certificate layers work on these values, never on the body's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ingress {

// One site as a configure body names it. Members are kept as received (not trimmed, not
// normalised): each operation applies its own checks.
struct SiteRequest {
  std::string appID;                 // "app_id"
  std::string domain;                // "domain"
  std::vector<std::string> domains;  // "domains"; a non-string element becomes ""
  bool includeWww = false;           // "include_www"
  std::string upstreamHost;          // "compute_private_ip"
  std::int64_t upstreamPort = 0;     // "local_port"; integers only
  bool forceSelfSigned = false;      // "force_self_signed"; the JSON value true only

  friend bool operator==(const SiteRequest&, const SiteRequest&) = default;
};

// The cleanup route's two members.
struct CleanupRequest {
  bool removeAppConfig = false;  // "remove_app_config"
  std::string appID;             // "app_id"
};

// Decodes a site body. The whole body must be one JSON value; one that does not parse leaves
// every member zero, as does any value that is not an object. Keys match exactly or without
// regard to letter case, the last match wins, and a member of the wrong JSON type (or null)
// leaves its field zero without affecting the others.
SiteRequest decodeSiteRequest(std::string_view body);
// The same rules for a body already parsed.
SiteRequest decodeSiteRequestValue(const json::Value& body);

// The members of `site` but force_self_signed, under the body's keys, for a record kept of
// it: decodeSiteRequestValue of the object gives `site` back (force_self_signed false).
json::Object siteRequestObject(const SiteRequest& site);

// Decodes a cleanup body by the same member rules, but only its first JSON value counts:
// whatever follows that value is not looked at.
CleanupRequest decodeCleanupRequest(std::string_view body);

}  // namespace ingress
