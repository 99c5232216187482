// The rules for the names a site request gives: domain lists, DNS names, the upstream host,
// safe file-name components and the site file's path. Which certificate files a name is
// served with: site/certificate_files.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "site/site_request.h"

namespace ingress {

// One name normalised: Unicode white space trimmed, Unicode lower-cased, then every leading
// and trailing "." removed.
std::string normalizeDomain(std::string_view name);

// True when `name` could be a DNS name: ASCII letters, digits, "-" and "_" in labels of 1 to 63
// characters separated by single dots, no label beginning or ending with "-", at most 253
// characters in all. With `allowWildcard`, "*" may also stand as the whole first label of a
// name of two or more labels ("*.example.test"); nowhere else.
bool isDNSName(std::string_view name, bool allowWildcard);

// True when `address` (already trimmed) may stand as the upstream host: a value of digits and
// dots only must be a dotted-quad IPv4 address (four parts, each 0 to 255); any other value
// must be a DNS name without "*".
bool isUpstreamHost(std::string_view address);

// The domain list of `primary` then `extra`: normalised, in order of first appearance, without
// empty names, repeats, or names that could not be DNS names (isDNSName, wildcard allowed):
// one such name in a site file would make the web server refuse every site.
std::vector<std::string> normalizedDomains(std::string_view primary,
                                           const std::vector<std::string>& extra);

// The names a site request gives, from one pass over its domain, its domains and the www
// rule: every name normalised once, here.
struct SiteNames {
  // The domain list of domain then domains: the site file's server_name. Its first entry
  // names the site's certificate files.
  std::vector<std::string> server;
  // The same list, then the www name of domain when includeWww asks for it and domain (as
  // received) is not blank and does not begin with "www.": the names a certificate covers.
  std::vector<std::string> certificate;
};
SiteNames siteNames(const SiteRequest& site);

// The names joined with `separator` between them.
std::string joinNames(const std::vector<std::string>& names, char separator);

// One path component: ".." removed, "/" and "\" replaced by "_"; "unknown" when empty.
std::string safePath(std::string_view value);

// configDir joined with safePath(appID) + kSiteFileSuffix (site/site_file_facts.h), cleaned.
std::string configPath(const NodeSettings& cfg, std::string_view appID);

}  // namespace ingress
