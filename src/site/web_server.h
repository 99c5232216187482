// The host's web server as the site and certificate routes drive it: changes to its site
// files, each applied alone between restarts (and, with a config test set, tested before it
// can go live and undone when refused), and restarts or reloads through the restart gate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/error.h"
#include "core/host.h"
#include "site/restart_gate.h"

namespace ingress {

// Told of every restart (or reload) the web server gets from the daemon, whoever asked for it:
// a site change, a certificate route or a certificate change on disk.
class RestartObserver {
 public:
  virtual ~RestartObserver() = default;
  // A restart is about to begin: what is on disk now is what the web server will load.
  virtual void restartBegins() = 0;
  // It ended; `succeeded` tells whether it did.
  virtual void restartEnded(bool succeeded) = 0;
};

class WebServer {
 public:
  // Drives cfg's unit (SEVLO_SERVICE_NAME) as SEVLO_APPLY says, with SEVLO_CONFIG_TEST_COMMAND
  // as its config test, on `host`, which must outlive it.
  WebServer(const NodeSettings& cfg, Host& host);
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Writes `content` to the site file at `path` (in cfg.configDir, made 0750 when missing;
  // replaced whole through rewriteFile, so a failed write leaves the old file as it was, an
  // operator's link stays, an existing file keeps its mode and owner and a new one is 0640), as a
  // change through the gate; when a config test is set, runs it next and, when it fails, puts back
  // what was at `path` and restarts nothing. Then waits for the restart (or reload) after it.
  // Errors: "create Sevlo config directory failed: <cause>", "write Sevlo config failed: <cause>",
  // "Sevlo config test failed: <cause>" (the previous file is back), the restart's.
  Status writeSiteFile(const std::string& path, std::string_view content);

  // Removes the site file at `path` (a missing one is fine), as a change through the gate;
  // with a config test set, tests the removal and puts the file back when refused (logged,
  // and no restart). Then waits for the restart after it. The outcome is for the log: the
  // cleanup route answers the same whatever it is.
  Status removeSiteFile(const std::string& path);

  // A restart (or reload) that begins after this call, for changes already on disk
  // (certificate files), and its outcome.
  Status restartAfterChanges();

  // As restartAfterChanges, for certificate files changed on disk by others (a renewal): when a
  // config test is set, it runs first, as a change through the gate, and a refusal restarts
  // nothing ("Sevlo config test failed: <cause>").
  Status applyChangesOnDisk();

  // "systemctl restart <unit>" (or "systemctl reload-or-restart <unit>"): what a restart runs.
  const std::string& restartText() const { return restartText_; }

  // From now on `observer` (which must outlive this) is told of every restart; call it before
  // the first restart, once.
  void observeRestarts(RestartObserver* observer) { observer_ = observer; }

  // Runs the restart or reload now, outside the gate: "systemctl restart <unit>" (or
  // "reload-or-restart"), telling the observer; fails with "systemctl <verb> <unit> failed:
  // <cause>".
  Status restartNow();

 private:
  // Runs the config test; fails with "Sevlo config test failed: <cause>".
  Status testConfig();

  const NodeSettings cfg_;
  Host& host_;
  const std::string restartText_;
  RestartGate gate_;
  RestartObserver* observer_ = nullptr;
};

// What an earlier run that ended mid-way left of its site changes, for start-up: a removal
// held aside for its config test (".site-removal-XXXXXX" beside the site folder) is put back
// (the removal was never answered; a file at its name again is left alone) and the folder
// removed; temporary site files in cfg.configDir ("<name>.conf.tmp-" and six letters or
// digits: the run ended mid-write) are removed, so that the web server never loads a cut
// file. Each is logged. (A temporary file beside the target of an operator's link elsewhere is
// not looked for.)
void removeSiteFileLeftovers(const NodeSettings& cfg);

}  // namespace ingress
