#include "site/web_server.h"

#include <filesystem>
#include <system_error>

#include "core/files.h"
#include "core/leftovers.h"
#include "core/log.h"
#include "core/log_text.h"
#include "core/node_events.h"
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

// Where a removal waits for its config test: a private folder beside the site folder (not in
// it, so the web server never loads what lies there), on the same file system as a rule.
constexpr std::string_view kRemovalPrefix = ".site-removal-";

std::string baseName(std::string_view path) {
  return std::string(path.substr(path.rfind('/') + 1));
}

// A removal whose config test was under way when an earlier run ended was never answered: its
// file goes back where it was, so nothing changed (unless a file is at its name again).
void putBackHeldRemovals(const NodeSettings& cfg) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const fs::directory_entry& aside :
       fs::directory_iterator(pathDir(pathClean(cfg.configDir)), ec)) {
    const std::string dir = aside.path().string();
    if (!isPrivateDirectoryName(aside.path().filename().string(), kRemovalPrefix) ||
        aside.symlink_status(ec).type() != fs::file_type::directory) {
      continue;
    }
    for (const fs::directory_entry& held : fs::directory_iterator(aside.path(), ec)) {
      const std::string site = pathJoin(cfg.configDir, held.path().filename().string());
      const bool free = fs::symlink_status(site, ec).type() == fs::file_type::not_found;
      const Status back = free ? renameFile(held.path().string(), site)
                               : Status(fail("a file is at its name again"));
      logPrint(back ? "put back site file " + escapeControlBytes(site) +
                          ": an earlier run ended while its removal was being tested"
                    : "did not put back site file " + escapeControlBytes(site) + ": " +
                          back.error().message());
    }
    if (Status removed = removeTree(dir); !removed) {
      logPrint("could not remove " + escapeControlBytes(dir) + ": " + removed.error().message());
    }
  }
}

}  // namespace

WebServer::WebServer(const NodeSettings& cfg, Host& host)
    : cfg_(cfg),
      host_(host),
      restartText_("systemctl " + std::string(applyVerb(cfg.applyMode)) + " " + cfg.webServerUnit),
      gate_(restartText_, windowFor(cfg), host.clock()) {}

Status WebServer::restartNow() {
  const std::string verb(applyVerb(cfg_.applyMode));
  if (observer_ != nullptr) observer_->restartBegins();
  Status ran = host_.run("systemctl", {verb, cfg_.webServerUnit});
  if (observer_ != nullptr) observer_->restartEnded(ran.has_value());
  nodeEvents().webServerRestartEnded(ran ? RestartOutcome::kSuccess : RestartOutcome::kFailure);
  if (!ran) {
    return fail(Error::wrap("systemctl " + verb + " " + cfg_.webServerUnit + " failed: ",
                            std::move(ran.error())));
  }
  return {};
}

Status WebServer::restartAfterChanges() {
  return gate_.changeThenRestart(nullptr, [this] { return restartNow(); });
}

Status WebServer::applyChangesOnDisk() {
  const auto test = [this] { return testConfig(); };
  return gate_.changeThenRestart(cfg_.configTestCommand.empty() ? std::function<Status()>() : test,
                                 [this] { return restartNow(); });
}

Status WebServer::testConfig() {
  const std::vector<std::string>& command = cfg_.configTestCommand;
  const std::vector<std::string> args(command.begin() + 1, command.end());
  if (Status ran = host_.run(command.front(), args); !ran) {
    return fail(Error::wrap("Sevlo config test failed: ", std::move(ran.error())));
  }
  return {};
}

Status WebServer::writeSiteFile(const std::string& path, std::string_view content) {
  auto change = [&]() -> Status {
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
    if (!testing) return {};
    Status tested = testConfig();
    if (tested) return {};
    const Status undone =
        previous ? host_.rewriteFile(path, *previous, kFileMode) : host_.removeFile(path);
    if (!undone) {
      return fail(Error::wrap(
          tested.error().message() + "; putting back the previous file failed: ", undone.error()));
    }
    return tested;
  };
  return gate_.changeThenRestart(change, [this] { return restartNow(); });
}

Status WebServer::removeSiteFile(const std::string& path) {
  auto change = [&]() -> Status {
    if (cfg_.configTestCommand.empty()) {
      // A missing file is fine; a NUL byte in the name removes nothing.
      (void)host_.removeFile(path);
      return {};
    }
    // The file waits aside, whole (content, mode, owner; a link stays a link), until the test
    // has passed; a refusal renames it back. Where it cannot be set aside (another file
    // system), its content is kept instead.
    const Result<std::string> aside =
        host_.makePrivateDirectory(pathDir(pathClean(cfg_.configDir)), kRemovalPrefix);
    // Under its own name: a start after a run that ended here puts it back by that name.
    const std::string held = aside ? pathJoin(*aside, baseName(path)) : "";
    const bool setAside = aside && host_.renameFile(path, held).has_value();
    std::optional<std::string> content;
    if (!setAside) {
      if (Result<std::string> old = host_.readFile(path)) content = std::move(*old);
      (void)host_.removeFile(path);
    }
    Status tested = testConfig();
    if (!tested) {
      const Status back = setAside  ? host_.renameFile(held, path)
                          : content ? host_.rewriteFile(path, *content, kFileMode)
                                    : Status();
      if (!back) {
        tested = fail(Error::wrap(
            tested.error().message() + "; putting back the site file failed: ", back.error()));
      }
    }
    if (aside) (void)host_.removeTree(*aside);
    if (!tested) {
      logPrint("cleanup of " + path +
               " refused, the site file is back: " + tested.error().message());
    }
    return tested;
  };
  return gate_.changeThenRestart(change, [this] { return restartNow(); });
}

void removeSiteFileLeftovers(const NodeSettings& cfg) {
  putBackHeldRemovals(cfg);
  removeLeftovers(
      cfg.configDir,
      {{.what = "temporary site file", .directory = false, .matches = [](std::string_view name) {
          const std::optional<std::string_view> file = temporaryFileFor(name);
          return file && file->ends_with(kSiteFileSuffix);
        }}});
}

}  // namespace ingress
