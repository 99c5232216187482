#include "site/web_server.h"

#include "core/leftovers.h"
#include "core/log.h"
#include "core/log_text.h"
#include "core/node_events.h"
#include "core/paths.h"
#include "site/names.h"

namespace ingress {
namespace {

std::string_view applyVerb(ApplyMode mode) {
  return mode == ApplyMode::kReload ? "reload-or-restart" : "restart";
}

// Reloads do not count toward the service manager's start limit: the window bounds restarts.
RestartWindow windowFor(const NodeSettings& cfg) {
  if (cfg.applyMode == ApplyMode::kReload) return {.burst = 0};
  return {.burst = cfg.restartBurst, .interval = cfg.restartInterval};
}

// Where a removal waits for its config test and the restart after it: a private folder beside
// the site folder (not in it, so the web server never loads what lies there), on the same file
// system as a rule. It holds the file as "held" and, while the removal is not yet applied, a
// "record" naming the site file it came from; a folder without a record holds nothing to put
// back.
constexpr std::string_view kRemovalPrefix = ".tamrel-removal-";
constexpr std::string_view kHeldName = "held";
constexpr std::string_view kRecordName = "record";

std::string baseName(std::string_view path) {
  return std::string(path.substr(path.rfind('/') + 1));
}

// A site file and, when given, what it serves: "<path> (<site>)".
std::string siteFileText(std::string_view path, std::string_view site) {
  std::string text = escapeControlBytes(path);
  if (!site.empty()) text.append(" (").append(site).append(")");
  return text;
}

// A site file name as a record may name it: one name, nothing else.
bool isSingleFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// A removal held aside whose restart had not run when an earlier run ended was never applied:
// its file goes back where it was (unless a file is at its name again). Only the one regular
// file (or link, never followed) that the record names is moved.
std::optional<LeftoverSettled> putBackHeldRemoval(const NodeSettings& cfg, Host& host,
                                                  const std::string& aside) {
  const std::string record = pathJoin(aside, kRecordName);
  const std::string held = pathJoin(aside, kHeldName);
  if (host.entryKind(record) != EntryKind::kFile) return std::nullopt;
  const EntryKind heldKind = host.entryKind(held);
  // Ended before the file was set aside: nothing to put back.
  if (heldKind == EntryKind::kNone) return std::nullopt;
  const Result<std::string> name = host.readFile(record);
  if (!name || !isSingleFileName(*name)) {
    return LeftoverSettled{
        .entry = "did not put back the site file held in " + escapeControlBytes(aside) + ": " +
                 (name ? "its record is damaged" : name.error().message()) + "; the folder stays",
        .keep = true};
  }
  const std::string site = pathJoin(cfg.configDir, *name);
  const Status back = heldKind != EntryKind::kFile && heldKind != EntryKind::kLink
                          ? Status(fail(held + " is not a file"))
                      : host.entryKind(site) != EntryKind::kNone
                          ? Status(fail("a file is at its name again"))
                          : host.renameFile(held, site);
  return LeftoverSettled{
      .entry = back ? "put back site file " + escapeControlBytes(site) +
                          ": an earlier run ended before its removal took effect (during its "
                          "config test or before the restart after it)"
                    : "did not put back site file " + escapeControlBytes(site) + ": " +
                          escapeControlBytes(back.error().message()),
      .failed = !back};
}

// Logs the removal of a site file. A missing file is fine (nothing changed, nothing to log); a
// NUL byte in the name removes nothing.
void logRemoval(std::string_view path, std::string_view site, const Status& removed) {
  if (removed) {
    logPrint("removed site file " + siteFileText(path, site));
  } else if (removed.error().code() != ErrorCode::kNotFound) {
    logPrint(
        "could not remove site file " + siteFileText(path, site) + ": " + removed.error().message(),
        LogPriority::kFailure);
  }
}

// The removal of `path`, held in the folder `holding` until the restart, is applied: the held
// file goes for good. Either half gone marks it: without the file a start has nothing to put
// back, without the record nothing tells it to; a folder left behind is then removed at the
// next start, never put back.
void forgetHeldRemoval(Host& host, const std::string& holding, std::string_view path) {
  Status forgotten = host.removeFile(pathJoin(holding, kHeldName));
  if (!forgotten) forgotten = host.removeFile(pathJoin(holding, kRecordName));
  if (!forgotten) {
    logPrint("could not mark the removal of " + escapeControlBytes(path) + " as applied: " +
                 forgotten.error().message() + "; the next start puts the file back",
             LogPriority::kFailure);
  } else if (Status removed = host.removeTree(holding); !removed) {
    logPrint("the removal of " + escapeControlBytes(path) +
                 " is applied, but its folder could not be removed: " + removed.error().message() +
                 "; the next start removes it",
             LogPriority::kFailure);
  }
}

}  // namespace

WebServer::WebServer(const NodeSettings& cfg, Host& host)
    : cfg_(cfg),
      host_(host),
      restartText_("systemctl " + std::string(applyVerb(cfg.applyMode)) + " " + cfg.webServerUnit),
      gate_(restartText_, windowFor(cfg), host.clock()) {}

Status WebServer::applyNow() {
  const std::string verb(applyVerb(cfg_.applyMode));
  if (observer_ != nullptr) observer_->restartBegins();
  Status ran =
      host_.runProgram("systemctl", {verb, cfg_.webServerUnit}, ChildLifetime::kMayOutlive).status;
  if (observer_ != nullptr) observer_->restartEnded(ran.has_value());
  nodeEvents().webServerRestartEnded(ran ? RestartOutcome::kSuccess : RestartOutcome::kFailure);
  if (!ran) {
    return fail(Error::wrap("systemctl " + verb + " " + cfg_.webServerUnit + " failed: ",
                            std::move(ran.error())));
  }
  return {};
}

Status WebServer::applyAfterChanges() {
  if (cfg_.configTestCommand.empty()) {
    return gate_.changeThenRestart(nullptr, [this] { return applyNow(); });
  }
  // Files changed outside the site changes (certificates): in the gate's order, so that the
  // restart after it tests them, unless a change tested the whole configuration since.
  auto changed = [this]() -> Status {
    untested_ = true;
    return {};
  };
  return gate_.changeThenRestart(changed, [this] { return testThenApply(); });
}

Status WebServer::testThenApply() {
  if (!cfg_.configTestCommand.empty() && untested_) {
    if (Status tested = testConfig(); !tested) return tested;
    untested_ = false;
  }
  return applyNow();
}

Status WebServer::testConfig() {
  const std::vector<std::string>& command = cfg_.configTestCommand;
  const std::vector<std::string> args(command.begin() + 1, command.end());
  if (Status ran = host_.runProgram(command.front(), args, ChildLifetime::kMayOutlive).status;
      !ran) {
    return fail(Error::wrap("Sevlo config test failed: ", std::move(ran.error())));
  }
  return {};
}

Status WebServer::writeSiteFile(const std::string& path, std::string_view content,
                                std::string_view site, const SiteFileCheck& check) {
  auto change = [&]() -> Status {
    if (check) {
      if (Status accepted = check(host_.readFile(path)); !accepted) return accepted;
    }
    if (Status made = host_.makeDirectories(cfg_.configDir, kDirMode); !made) {
      return fail(Error::wrap("create Sevlo config directory failed: ", std::move(made.error())));
    }
    const bool testing = !cfg_.configTestCommand.empty();
    // What a refused change puts back: the previous content, or no file.
    std::optional<std::string> previous;
    if (testing) {
      Result<std::string> old = host_.readFile(path);
      if (old) {
        previous = std::move(*old);
      } else if (old.error().code() != ErrorCode::kNotFound) {
        return fail(Error::wrap("write Sevlo config failed: ", std::move(old.error())));
      }
    }
    if (Status written = host_.rewriteFile(path, content, kFileMode); !written) {
      return fail(Error::wrap("write Sevlo config failed: ", std::move(written.error())));
    }
    if (!testing) {
      logPrint("wrote site file " + siteFileText(path, site));
      return {};
    }
    Status tested = testConfig();
    if (tested) {
      untested_ = false;
      logPrint("wrote site file " + siteFileText(path, site));
      return {};
    }
    const Status undone =
        previous ? host_.rewriteFile(path, *previous, kFileMode) : host_.removeFile(path);
    if (!undone) {
      // The refused file stays: no restart may load it untested.
      untested_ = true;
      tested = fail(Error::wrap(
          tested.error().message() + "; putting back the previous file failed: ", undone.error()));
    }
    logPrint("site file " + siteFileText(path, site) + " refused: " + tested.error().message(),
             LogPriority::kFailure);
    return tested;
  };
  return gate_.changeThenRestart(change, [this] { return testThenApply(); });
}

Status WebServer::removeSiteFile(const std::string& path, std::string_view site) {
  // The folder where the file waits for its test and restart, once it holds it.
  std::optional<std::string> holding;
  auto change = [&]() -> Status {
    if (cfg_.configTestCommand.empty()) {
      logRemoval(path, site, host_.removeFile(path));
      if (removed_) removed_(path);
      return {};
    }
    // The file waits aside, whole (content, mode, owner; a link stays a link), until the test
    // has passed and the restart has run; a refusal renames it back. Where it cannot be set
    // aside (another file system), its content is kept instead.
    const Result<std::string> aside =
        host_.makePrivateDirectory(pathDir(pathClean(cfg_.configDir)), kRemovalPrefix);
    const std::string held = aside ? pathJoin(*aside, kHeldName) : "";
    // The record first: a start after a run that ended later puts the file back by its name.
    const bool setAside =
        aside &&
        host_.replaceFile(pathJoin(*aside, kRecordName), baseName(path), 0600, PriorMode::kDrop) &&
        host_.renameFile(path, held);
    std::optional<std::string> content;
    Status removed;
    if (!setAside) {
      if (aside) (void)host_.removeTree(*aside);
      if (Result<std::string> old = host_.readFile(path)) content = std::move(*old);
      // A file that cannot be removed stays, and the test sees it; the cleanup is answered
      // alike either way.
      removed = host_.removeFile(path);
    }
    Status tested = testConfig();
    if (tested) {
      untested_ = false;
      if (setAside) holding = *aside;
      logRemoval(path, site, removed);
      if (removed_) removed_(path);
      return tested;
    }
    const Status back = setAside  ? host_.renameFile(held, path)
                        : content ? host_.rewriteFile(path, *content, kFileMode)
                                  : Status();
    if (!back) {
      untested_ = true;
      tested = fail(Error::wrap(tested.error().message() + "; putting back the site file failed: ",
                                back.error()));
    }
    if (setAside && back) (void)host_.removeTree(*aside);
    logPrint("cleanup of " + path + " refused, the site file is back: " + tested.error().message(),
             LogPriority::kFailure);
    return tested;
  };
  Status outcome = gate_.changeThenRestart(change, [this] { return testThenApply(); });
  // The restart has run: the removal is applied.
  if (holding) forgetHeldRemoval(host_, *holding, path);
  return outcome;
}

void removeSiteFileLeftovers(const NodeSettings& cfg, Host& host) {
  removeLeftovers(
      host, pathDir(pathClean(cfg.configDir)),
      {{.what = "folder of a site removal",
        .directory = true,
        .matches =
            [](std::string_view name) { return isPrivateDirectoryName(name, kRemovalPrefix); },
        .settle = [&](const std::string& aside) { return putBackHeldRemoval(cfg, host, aside); }}});
  removeLeftovers(
      host, cfg.configDir,
      {{.what = "temporary site file", .directory = false, .matches = isTemporaryFileName}});
}

}  // namespace ingress
