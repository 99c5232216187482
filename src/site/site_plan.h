// What a site request puts into force, decided once at its route from the decoded body. The
// names and the upstream are normalised and checked here; nothing below the route trims,
// normalises or checks them again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "site/site_request.h"

namespace ingress {

// Where a site's requests go: the compute host's private address and the application's port.
struct Upstream {
  std::string host;        // compute_private_ip trimmed: a dotted-quad IPv4 address or a DNS name
  std::uint16_t port = 0;  // local_port, 1 to 65535
};

// What the renderer writes into a site file, every part checked.
struct SiteFile {
  std::string appID;                     // as received, not blank: names the file (configPath)
  std::vector<std::string> serverNames;  // a domain list, never empty; the first names the pair
  Upstream upstream;
};

// The site file of `site` (its www name plays no part), or the first check that refuses it:
//   "Sevlo sync requires app_id"                     app_id blank once trimmed
//   "configure_ingress requires at least one domain"  no name survives normalisation
//   "configure_ingress requires compute_private_ip"   the trimmed address blank, or neither a
//                                                     dotted-quad IPv4 address nor a DNS name
//   "configure_ingress requires local_port from compute deployment"  not 1 to 65535
Result<SiteFile> planSiteFile(const SiteRequest& site);

// What follows a certificate step.
struct SitePlan {
  // domain, domains and the www name when asked: the names the certificate covers.
  std::vector<std::string> certificateNames;
  // When the body names the whole site: its file, rendered again and written, then a restart;
  // or the check that refuses it. None: the web server only picks up the certificates (a
  // restart alone).
  std::optional<Result<SiteFile>> file;
};

// The plan of a certificate route's body: a site file when it names an app_id (not blank once
// trimmed), a server name, an upstream host (not blank once trimmed) and a port above 0;
// planSiteFile's checks then decide, so an address with other characters or a port above
// 65535 is refused. Otherwise no site file: a restart alone.
SitePlan planSite(const SiteRequest& site);

}  // namespace ingress
