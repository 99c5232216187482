#include "site/site_plan.h"

#include "core/unicode.h"
#include "site/names.h"

namespace ingress {
namespace {

constexpr std::int64_t kHighestPort = 65535;

// The checks of a site file, in their order, on names already built.
Result<SiteFile> checkedSiteFile(const SiteRequest& site, std::vector<std::string> serverNames) {
  if (trimSpace(site.appID).empty()) return fail("Sevlo sync requires app_id");
  if (serverNames.empty()) return fail("configure_ingress requires at least one domain");
  const std::string_view address = trimSpace(site.upstreamHost);
  // Nothing that could end a directive or open a block, and nothing the web server would
  // refuse to resolve as an address or a host name.
  if (!isUpstreamHost(address)) return fail("configure_ingress requires compute_private_ip");
  // No TCP port lies above 65535, and one such upstream would make the web server refuse its
  // whole configuration at the next restart.
  if (site.upstreamPort < 1 || site.upstreamPort > kHighestPort) {
    return fail("configure_ingress requires local_port from compute deployment");
  }
  return SiteFile{.appID = site.appID,
                  .serverNames = std::move(serverNames),
                  .upstream = {.host = std::string(address),
                               .port = static_cast<std::uint16_t>(site.upstreamPort)}};
}

}  // namespace

Result<SiteFile> planSiteFile(const SiteRequest& site) {
  return checkedSiteFile(site, normalizedDomains(site.domain, site.domains));
}

SitePlan planSite(const SiteRequest& site) {
  SiteNames names = siteNames(site);
  SitePlan plan{.certificateNames = std::move(names.certificate)};
  // A body without the site's data only needs the web server to pick up new certificates.
  const bool named = !trimSpace(site.appID).empty() && !names.server.empty() &&
                     !trimSpace(site.upstreamHost).empty() && site.upstreamPort > 0;
  if (named) {
    plan.action = SiteAction::kRenderAndWrite;
    plan.file = checkedSiteFile(site, std::move(names.server));
  }
  return plan;
}

}  // namespace ingress
