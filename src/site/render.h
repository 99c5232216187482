// The text of an application's site file for the web server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "site/certificate_files.h"
#include "site/site_plan.h"

namespace ingress {

// The site file's text: the plain-HTTP shape without `certificate`; with it, a port-80 server
// that redirects to HTTPS and the HTTPS server naming the pair.
std::string renderSevloSiteConfig(const SiteFile& site,
                                  const std::optional<CertificatePaths>& certificate);

// The five security-header lines of the HTTPS server.
void writeSecurityHeaders(std::string& builder);

// The ten lines of the proxy location block for `upstream`.
void writeProxyLocation(std::string& builder, std::string_view upstream);

}  // namespace ingress
