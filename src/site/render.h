// The text of an application's site file for the web server.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/host.h"
#include "site/names.h"
#include "site/site_request.h"

namespace ingress {

// Renders `site` (domain, domains, upstream host and port; includeWww is not read): the
// plain-HTTP shape, or a redirecting port-80 server plus the HTTPS server when a complete
// certificate pair exists on `host` for the first domain. Fails with the first of
// "configure_ingress requires at least one domain", "... requires compute_private_ip" (also
// when the trimmed address fails isUpstreamHost), "... requires local_port from compute
// deployment" (also for a port above 65535).
Result<std::string> renderSevloSiteConfig(Host& host, const SiteRequest& site,
                                          std::string_view liveDir = kLetsEncryptLiveDir);

// The five security-header lines of the HTTPS server.
void writeSecurityHeaders(std::string& builder);

// The ten lines of the proxy location block for `upstream`.
void writeProxyLocation(std::string& builder, std::string_view upstream);

}  // namespace ingress
