// The host's web server as the site and certificate routes drive it: changes to its site
// files, each applied alone between restarts (and, with a config test set, tested before it
// can go live and undone when refused), and restarts or reloads through the restart gate.
#pragma once

#include <atomic>
#include <functional>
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
// Asked, within a site file's change, about what is at its path at that moment (its content,
// or the read's error): a failure stops the change before anything is written.
using SiteFileCheck = std::function<Status(const Result<std::string>& current)>;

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
  // A change in force is logged, "wrote site file <path> (<site>)", and a refused one as a
  // failure; `site` names what the file serves ("app <id>: <names>"), for those lines.
  // With `check`, the file is read first, within the change (no other change comes between),
  // and a failure of `check` is returned as it is: nothing written, nothing restarted.
  Status writeSiteFile(const std::string& path, std::string_view content,
                       std::string_view site = {}, const SiteFileCheck& check = {});

  // Removes the site file at `path` (a missing one is fine), as a change through the gate;
  // with a config test set, tests the removal and puts the file back when refused (logged,
  // and no restart). Then waits for the restart after it. The outcome is for the log: the
  // cleanup route answers the same whatever it is. With a test, the file waits in a private
  // folder beside the site folder, recorded, until the restart has run; then the record and
  // the file go (a start after a run that ended before puts it back). A removal is logged,
  // "removed site file <path> (<site>)"; one that fails for another reason than a missing
  // file as a failure.
  Status removeSiteFile(const std::string& path, std::string_view site = {});

  // Called with the path of each site file that removeSiteFile took away for good (and not
  // put back), within its change. Set it before the web server is shared between threads.
  void onSiteFileRemoved(std::function<void(const std::string& path)> listener) {
    removed_ = std::move(listener);
  }

  // A restart (or reload) that begins after this call, for changes already on disk
  // (certificate files), and its outcome. With a config test set, the configuration is tested
  // before that restart (and the restart not run when the test fails: "Sevlo config test
  // failed: <cause>"), unless a site change's test ran after this call.
  Status applyAfterChanges();

  // "systemctl restart <unit>" (or "systemctl reload-or-restart <unit>"): what a restart runs.
  const std::string& restartText() const { return restartText_; }

  // From now on `observer` (which must outlive this) is told of every restart; call it before
  // the first restart, once.
  void observeRestarts(RestartObserver* observer) { observer_ = observer; }

  // Runs the restart or reload now, outside the gate: "systemctl restart <unit>" (or
  // "reload-or-restart"), telling the observer; fails with "systemctl <verb> <unit> failed:
  // <cause>".
  Status applyNow();

 private:
  // Runs the config test; fails with "Sevlo config test failed: <cause>".
  Status testConfig();
  // The gate's restart: with a config test set, every restart is preceded by a passing test
  // of the configuration it loads (the test of the last change applied, or its own).
  Status testThenApply();

  const NodeSettings cfg_;
  Host& host_;
  const std::string restartText_;
  RestartGate gate_;
  std::function<void(const std::string& path)> removed_;
  // Whether the configuration on disk may differ from the one the config test last passed.
  // Written by changes and restarts, which the gate runs one at a time.
  std::atomic<bool> untested_{true};
  RestartObserver* observer_ = nullptr;
};

// What an earlier run that ended mid-way left of its site changes, for start-up: a removal
// held aside (".tamrel-removal-" and twenty letters or digits beside the site folder, a private
// folder of the daemon's) whose record shows that its restart had not run is put back (the one
// file it records; a file at its name again is left alone), and the folder removed, a folder
// without a record (the removal was applied) removed alone; temporary files in cfg.configDir
// (isTemporaryFileName: the run ended mid-write) are removed, so that the web server never
// loads a cut file. Each is logged. (A temporary file beside the target of an operator's link
// elsewhere is not looked for.)
void removeSiteFileLeftovers(const NodeSettings& cfg, Host& host);

}  // namespace ingress
