#include "site/site_plan.h"

#include "core/unicode.h"
#include "site/names.h"

namespace ingress {
namespace {

constexpr std::int64_t kHighestPort = 65535;

// What a site file is made of, each part read from the body once.
struct SiteParts {
  std::string_view appID;  // trimmed, for the blank test only: the file keeps it as received
  std::vector<std::string> serverNames;
  std::string_view address;  // trimmed
};

SiteParts partsOf(const SiteRequest& site, std::vector<std::string> serverNames) {
  return {trimSpace(site.appID), std::move(serverNames), trimSpace(site.upstreamHost)};
}

// The checks of a site file, in their order.
Result<SiteFile> checkedSiteFile(const SiteRequest& site, SiteParts parts) {
  if (parts.appID.empty()) return fail("Sevlo sync requires app_id");
  if (parts.serverNames.empty()) return fail("configure_ingress requires at least one domain");
  const std::string_view address = parts.address;
  // Nothing that could end a directive or open a block, and nothing the web server would
  // refuse to resolve as an address or a host name.
  if (!isUpstreamHost(address)) return fail("configure_ingress requires compute_private_ip");
  // No TCP port lies above 65535, and one such upstream would make the web server refuse its
  // whole configuration at the next restart.
  if (site.upstreamPort < 1 || site.upstreamPort > kHighestPort) {
    return fail("configure_ingress requires local_port from compute deployment");
  }
  return SiteFile{.appID = site.appID,
                  .serverNames = std::move(parts.serverNames),
                  .upstream = {.host = std::string(address),
                               .port = static_cast<std::uint16_t>(site.upstreamPort)}};
}

}  // namespace

Result<SiteFile> planSiteFile(const SiteRequest& site) {
  return checkedSiteFile(site, partsOf(site, normalizedDomains(site.domain, site.domains)));
}

SitePlan planSite(const SiteRequest& site) {
  SiteNames names = siteNames(site);
  SitePlan plan{.certificateNames = std::move(names.certificate)};
  SiteParts parts = partsOf(site, std::move(names.server));
  // A body without the site's data only needs the web server to pick up new certificates.
  const bool named = !parts.appID.empty() && !parts.serverNames.empty() && !parts.address.empty() &&
                     site.upstreamPort > 0;
  if (named) {
    plan.file = checkedSiteFile(site, std::move(parts));
  }
  return plan;
}

}  // namespace ingress
