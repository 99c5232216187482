#include "node_api.h"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "api/auth.h"
#include "api/health.h"
#include "api/server.h"
#include "api/tls_context.h"
#include "api/tls_identity.h"
#include "cert/certbot_run.h"
#include "cert/certificate_watch.h"
#include "cert/renewals.h"
#include "cert/routes.h"
#include "cert/self_signed.h"
#include "cert/served_certificate.h"
#include "cert/upgrade_book.h"
#include "cert/upgrader.h"
#include "core/address_lookup.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/node_events.h"
#include "core/process.h"
#include "core/service_notify.h"
#include "metrics/node_metrics.h"
#include "panel/bootstrap.h"
#include "site/certificate_files.h"
#include "site/routes.h"
#include "site/sync.h"
#include "site/web_server.h"
#include "tasks/task_file.h"
#include "tasks/task_route.h"

namespace ingress {

Router nodeAPIRoutes(const NodeSettings& cfg, Host& host, std::shared_ptr<WebServer> web,
                     const std::shared_ptr<TaskStore>& tasks,
                     std::shared_ptr<const SecretString> token, UpgradeBook* upgrades) {
  Router router;
  const Gate gate = [token = std::move(token)](const Request& head, Response& w) {
    return requirePanelAuth(token->view(), head, w);
  };
  auto route = [&router, &gate](std::string pattern, Handler handler, Dispatch dispatch) {
    router.add(std::move(pattern), std::move(handler), dispatch, gate);
  };
  // The site and certificate routes: each handler runs with the settings, the host and the
  // host's web server, which every route restarts through.
  using HostHandler = void (*)(const NodeSettings&, Host&, WebServer&, const Request&, Response&);
  auto onHost = [cfg, &host, &web](HostHandler handle) -> Handler {
    return
        [cfg, &host, web, handle](const Request& r, Response& w) { handle(cfg, host, *web, r, w); };
  };
  // The two routes that keep the upgrade's records, when it is on.
  using UpgradeHandler =
      void (*)(const NodeSettings&, Host&, WebServer&, const Request&, Response&, UpgradeBook*);
  auto recording = [cfg, &host, &web, upgrades](UpgradeHandler handle) -> Handler {
    return [cfg, &host, web, upgrades, handle](const Request& r, Response& w) {
      handle(cfg, host, *web, r, w, upgrades);
    };
  };
  route("/v1/ssl/configure", recording(handleSSLConfigure), Dispatch::kBlocking);
  route("/v1/ingress/configure", onHost(handleIngressConfigure), Dispatch::kBlocking);
  route("/v1/ssl/renew-self-signed", onHost(handleRenewSelfSigned), Dispatch::kBlocking);
  route("/v1/ssl/remove-letsencrypt", recording(handleRemoveLetsEncrypt), Dispatch::kBlocking);
  route("/v1/cleanup", onHost(handleCleanup), Dispatch::kBlocking);
  route("/v1/health", healthHandler(cfg), Dispatch::kInline);
  // An acknowledgement syncs the task file to disk.
  route(
      std::string(kTaskRoutePrefix),
      [tasks](const Request& r, Response& w) { handleTaskRequest(*tasks, r, w); },
      Dispatch::kBlocking);
  route("/", handleNotFound, Dispatch::kInline);
  return router;
}

namespace {

// The metrics of this node: the renderer's certificate folders, the task store, the certbot
// queue, the sites waiting for an upgrade (when it is on).
std::unique_ptr<NodeMetrics> makeNodeMetrics(const NodeSettings& cfg,
                                             const std::shared_ptr<TaskStore>& tasks,
                                             UpgradeBook* upgrades) {
  ScrapeSources sources{.tasksByStatus = [tasks] { return tasks->countByStatus(); },
                        .certbotQueueLength = certbotQueueLength};
  if (upgrades != nullptr) sources.waitingUpgrades = [upgrades] { return upgrades->waiting(); };
  return std::make_unique<NodeMetrics>(
      SiteCertificateSettings{.configDir = cfg.configDir,
                              .letsEncryptLiveDir = std::string(kLetsEncryptLiveDir),
                              .selfSignedDir = cfg.certDir},
      std::move(sources));
}

// The metrics listener of NODE_METRICS_ADDR, or none when it is unset; an address that does
// not parse is fatal.
std::optional<MetricsEndpoint> metricsEndpointOf(const NodeSettings& cfg) {
  if (cfg.metricsAddress.empty()) return std::nullopt;
  auto address = parseListenAddress(cfg.metricsAddress);
  if (!address) {
    logFatal("invalid NODE_METRICS_ADDR: " + address.error().message(), kExitConfiguration);
  }
  return MetricsEndpoint{.address = *address};
}

// Settles and removes what an earlier run that ended mid-way left behind, before anything
// writes there: temporary task, site and openssl files, openssl's private folders (finishing or
// undoing a pair's placement), removals held for their config test, and (with the upgrade on)
// temporary upgrade state files.
void sweepLeftovers(const NodeSettings& cfg, Host& host) {
  removeTaskFileLeftovers(taskFilePath(cfg.configDir), host);
  removeSiteFileLeftovers(cfg, host);
  removeSelfSignedLeftovers(cfg, host);
  if (cfg.upgradeFallback) removeUpgradeStateLeftovers(cfg, host);
}

// Loads the task store and marks the tasks an earlier run left running.
std::shared_ptr<TaskStore> openTaskStore(const NodeSettings& cfg) {
  auto tasks = loadTaskStore(taskFilePath(cfg.configDir), systemClock());
  tasks->recoverRunningTasks();
  return tasks;
}

// The node's metrics, observing every event from now on, rendered by `endpoint`.
std::unique_ptr<NodeMetrics> startMetrics(const NodeSettings& cfg,
                                          const std::shared_ptr<TaskStore>& tasks,
                                          UpgradeBook* upgrades, MetricsEndpoint& endpoint) {
  auto metrics = makeNodeMetrics(cfg, tasks, upgrades);
  installNodeEvents(metrics.get());
  endpoint.render = [m = metrics.get()] { return m->exposition(); };
  logPrint("ingress metrics listening on http://" + cfg.metricsAddress + "/metrics");
  return metrics;
}

// How long a probe of the web server may take, from the connection to the certificate.
constexpr std::chrono::seconds kProbeTimeout{5};

// Certificate changes on disk put into force (SEVLO_APPLY_CERTIFICATE_CHANGES) and what the web
// server serves probed (SEVLO_TLS_PROBE_ADDR), each on a thread of its own while the node API
// serves.
class CertificateUpkeep {
 public:
  CertificateUpkeep(const NodeSettings& cfg, Host& host, WebServer& web)
      : watch_(host, WatchFolders{.configDir = cfg.configDir,
                                  .letsEncryptDir = std::string(kLetsEncryptDir),
                                  .selfSignedDir = cfg.certDir}) {
    if (cfg.tlsProbe) {
      probe_ = std::make_unique<ServedCertificateProbe>(
          watch_, host,
          [at = *cfg.tlsProbe](std::string_view name) {
            return fetchServedCertificate(at, name, kProbeTimeout);
          },
          cfg.tlsProbeInterval);
    }
    if (cfg.applyCertificateChanges) {
      RenewalSettings settings{.pollInterval = cfg.certificatePollInterval,
                               .settleTime = cfg.certificateSettleTime,
                               .firstRetryPause = cfg.restartInterval,
                               .applyText = web.restartText(),
                               .webServerUnit = cfg.webServerUnit};
      if (probe_) {
        settings.applied = [probe = probe_.get()](const std::vector<WatchedSite>& sites) {
          probe->probeSoon(sites);
        };
      }
      renewals_ = std::make_unique<Renewals>(watch_, web, host, std::move(settings));
      web.observeRestarts(renewals_.get());
    }
  }
  CertificateUpkeep(const CertificateUpkeep&) = delete;
  CertificateUpkeep& operator=(const CertificateUpkeep&) = delete;
  ~CertificateUpkeep() { stop(); }

  void start() {
    if (renewals_) renewals_->start();
    if (probe_) probe_->start();
  }
  // Returns at once: for the stop's first step, on an I/O thread.
  void stopSoon() {
    if (renewals_) renewals_->stopSoon();
    if (probe_) probe_->stopSoon();
  }
  void stop() {
    if (renewals_) renewals_->stop();
    if (probe_) probe_->stop();
  }

 private:
  CertificateWatch watch_;
  std::unique_ptr<ServedCertificateProbe> probe_;
  std::unique_ptr<Renewals> renewals_;
};

// The book of sites waiting to move off the self-signed fallback, when that upgrade is on
// (sweepLeftovers has removed what a killed save left beside its file); none otherwise, and
// then nothing reads or writes the state folder.
std::unique_ptr<UpgradeBook> openUpgradeBook(const NodeSettings& cfg, Host& host) {
  if (!cfg.upgradeFallback) return nullptr;
  auto book = UpgradeBook::load(cfg, host);
  logPrint(
      "sites left on the self-signed fallback move to Let's Encrypt by themselves "
      "(CERTBOT_UPGRADE_FALLBACK=on): " +
      std::to_string(book->waiting().size()) + " waiting, kept in " +
      upgradeStatePath(cfg.stateDir));
  return book;
}

// Ends the upgrade's thread at a stop: a look in progress (a certbot run, as a request's) may
// finish until `graceEnds`; then no child starts any more, the running ones are ended (SIGTERM,
// then SIGKILL), and the thread is waited for.
void stopUpgrader(UpgradeScheduler& upgrader, Clock::TimePoint graceEnds) {
  upgrader.requestStop();
  while (upgrader.busy() && systemClock().steadyNow() < graceEnds) {
    systemClock().sleepFor(std::chrono::milliseconds(100));
  }
  if (upgrader.busy()) {
    refuseNewChildren();
    for (int sig : {SIGTERM, SIGKILL}) {
      const auto ended = signalRunningChildren(sig);
      for (const RunningChild& child : ended) {
        logPrint("stop: ending " + child.program + " (pid " + std::to_string(child.pid) +
                 "), started by the certificate upgrade");
      }
      if (ended.empty()) break;
      systemClock().sleepFor(std::chrono::seconds(3));
      if (!upgrader.busy()) break;
    }
  }
  upgrader.join();
}

}  // namespace

void startActiveNodeAPI(const NodeSettings& cfg, Result<HTTPClient> panel, PanelAccess access,
                        std::chrono::seconds shutdownGrace) {
  // The metrics listener's address is checked before anything else happens.
  std::optional<MetricsEndpoint> metricsEndpoint = metricsEndpointOf(cfg);
  auto bootstrap = [&]() -> Result<BootstrapMaterial> {
    if (!panel) return fail(panel.error());
    const HTTPClient client = std::move(*panel);
    return fetchNodeBootstrap(client, access);
  }();  // the client is gone here, and libcurl with it
  // The bootstrap call was the key's only use.
  access.daemonKey.wipe();
  if (!bootstrap) {
    // A panel that cannot be reached, or answers in trouble, may be back at the next start.
    logFatal("failed to fetch startup certificate from panel: " + bootstrap.error().message(),
             bootstrap.error().code() == ErrorCode::kConfiguration ? kExitConfiguration : 1);
  }
  // The pair is checked as the listener will use it: in a context with the server's settings.
  Result<TLSContext> tls = [&]() -> Result<TLSContext> {
    auto identity = loadTLSIdentity(bootstrap->certPEM, bootstrap->keyPEM);
    // The key now lives in the TLS identity alone, and then in the context alone.
    wipe(bootstrap->keyPEM);
    if (!identity) return fail(identity.error());
    return makeServerTLSContext(*identity);
  }();
  if (!tls) logFatal("panel returned invalid node certificate: " + tls.error().message());
  auto token = std::make_shared<const SecretString>(std::move(bootstrap->nodeAPIToken));
  wipe(bootstrap->nodeAPIToken);

  // The machine the features act on; it lives until the process ends.
  RealHost host;
  sweepLeftovers(cfg, host);
  const std::shared_ptr<TaskStore> tasks = openTaskStore(cfg);
  const std::unique_ptr<UpgradeBook> upgrades = openUpgradeBook(cfg, host);
  // Metrics are kept only when they are served; otherwise every event goes to the no-op observer.
  const std::unique_ptr<NodeMetrics> metrics =
      metricsEndpoint ? startMetrics(cfg, tasks, upgrades.get(), *metricsEndpoint) : nullptr;

  // The host's web server; it lives until the process ends.
  const auto web = std::make_shared<WebServer>(cfg, host);
  CertificateUpkeep upkeep(cfg, host, *web);
  std::unique_ptr<UpgradeScheduler> upgrader;
  if (upgrades) {
    web->onSiteFileRemoved(
        [book = upgrades.get()](const std::string& path) { book->siteFileRemoved(path); });
    upgrader = std::make_unique<UpgradeScheduler>(UpgradeContext{
        .cfg = cfg, .host = host, .web = *web, .lookup = systemAddressLookup(), .book = *upgrades});
  }
  const Router router = nodeAPIRoutes(cfg, host, web, tasks, std::move(token), upgrades.get());

  const std::string address = readListenAddress(":" + std::to_string(bootstrap->apiPort));
  logPrint("ingress active node API listening on https://" + address);
  auto listen = parseListenAddress(address);
  if (!listen) logFatal(listen.error().message());
  Clock::TimePoint stopBegan;
  const ServeHooks hooks{.listening =
                             [&] {
                               notifyReady();
                               // Only a daemon that serves looks at waiting sites.
                               if (upgrader) upgrader->start();
                             },
                         .stopping =
                             [&] {
                               stopBegan = systemClock().steadyNow();
                               notifyStopping();
                               upkeep.stopSoon();
                               if (upgrader) upgrader->requestStop();
                             }};
  upkeep.start();
  const auto outcome = serveHTTPS(*listen, std::move(*tls), router, hooks, {.grace = shutdownGrace},
                                  {}, metricsEndpoint ? &*metricsEndpoint : nullptr);
  // What the threads are doing ends before the process does.
  upkeep.stop();
  if (!outcome) logFatal(outcome.error().message());
  if (upgrader) stopUpgrader(*upgrader, stopBegan + shutdownGrace);
  std::exit(*outcome == StopOutcome::kClean ? 0 : 1);
}

}  // namespace ingress
