#include "site/sync.h"

#include "core/node_events.h"
#include "core/unicode.h"
#include "site/names.h"
#include "site/render.h"
#include "site/site_files.h"

namespace ingress {

Status restartSevlo(Host& host) {
  const std::string unit = LiveSettings::webServerUnit();
  Status ran = host.run("systemctl", {"restart", unit});
  nodeEvents().webServerRestartEnded(ran ? RestartOutcome::kSuccess : RestartOutcome::kFailure);
  if (!ran) {
    return fail(Error::wrap("systemctl restart " + unit + " failed: ", std::move(ran.error())));
  }
  return {};
}

Status syncSevloSiteConfig(const NodeSettings& cfg, Host& host, const SiteRequest& site) {
  if (trimSpace(site.appID).empty()) return fail("Sevlo sync requires app_id");

  Result<std::string> text = renderSevloSiteConfig(host, site);
  if (!text) return fail(std::move(text.error()));

  if (Status made = host.makeDirectories(cfg.configDir, kDirMode); !made) {
    return fail(Error::wrap("create Sevlo config directory failed: ", std::move(made.error())));
  }
  // The identifier exactly as received: blanks stay in the name, a NUL byte fails the write.
  const std::string path = configPath(cfg, site.appID);
  {
    const KeyedMutex::Guard writing = siteFileLocks().lock(path);
    if (Status written = host.writeFile(path, *text, kFileMode); !written) {
      return fail(Error::wrap("write Sevlo config failed: ", std::move(written.error())));
    }
  }
  return restartSevlo(host);
}

Status syncSevloSiteIfNamed(const NodeSettings& cfg, Host& host, const SiteRequest& site) {
  // A body without the site's data only needs the web server to pick up new certificates.
  if (trimSpace(site.appID).empty() || normalizedDomains(site.domain, site.domains).empty() ||
      trimSpace(site.upstreamHost).empty() || site.upstreamPort <= 0) {
    return restartSevlo(host);
  }
  return syncSevloSiteConfig(cfg, host, site);
}

}  // namespace ingress
