#include "site/sync.h"

#include "core/node_events.h"
#include "site/names.h"
#include "site/render.h"

namespace ingress {

Status restartSevlo(const NodeSettings& cfg, Host& host) {
  const std::string& unit = cfg.webServerUnit;
  Status ran = host.run("systemctl", {"restart", unit});
  nodeEvents().webServerRestartEnded(ran ? RestartOutcome::kSuccess : RestartOutcome::kFailure);
  if (!ran) {
    return fail(Error::wrap("systemctl restart " + unit + " failed: ", std::move(ran.error())));
  }
  return {};
}

std::unique_ptr<RestartGate> makeRestartGate(const NodeSettings& cfg) {
  return std::make_unique<RestartGate>(
      "systemctl restart " + cfg.webServerUnit,
      RestartWindow{.burst = cfg.restartBurst, .interval = cfg.restartInterval});
}

Status restartAfterChanges(const NodeSettings& cfg, Host& host, RestartGate& gate) {
  return gate.changeThenRestart(nullptr, [&] { return restartSevlo(cfg, host); });
}

Status syncSevloSiteConfig(const NodeSettings& cfg, Host& host, RestartGate& gate,
                           const SiteFile& site) {
  const std::string text =
      renderSevloSiteConfig(site, siteCertificate(host, site.serverNames.front(), cfg.certDir));
  auto write = [&]() -> Status {
    if (Status made = host.makeDirectories(cfg.configDir, kDirMode); !made) {
      return fail(Error::wrap("create Sevlo config directory failed: ", std::move(made.error())));
    }
    // The identifier exactly as received: blanks stay in the name, a NUL byte fails the write.
    if (Status written = host.writeFile(configPath(cfg, site.appID), text, kFileMode); !written) {
      return fail(Error::wrap("write Sevlo config failed: ", std::move(written.error())));
    }
    return {};
  };
  return gate.changeThenRestart(write, [&] { return restartSevlo(cfg, host); });
}

Status syncSevloSite(const NodeSettings& cfg, Host& host, RestartGate& gate, const SitePlan& plan) {
  if (plan.action == SiteAction::kRestartOnly) return restartAfterChanges(cfg, host, gate);
  if (!plan.file) return fail(plan.file.error());
  return syncSevloSiteConfig(cfg, host, gate, *plan.file);
}

}  // namespace ingress
