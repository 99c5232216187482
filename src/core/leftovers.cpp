#include "core/leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/log_text.h"

namespace ingress {
namespace {

// True when `path` itself is a folder of this process's user that group and others cannot
// enter: one the daemon made, not one planted under its name.
bool isOwnPrivateFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

void removeLeftovers(std::string_view dir, const std::vector<LeftoverKind>& kinds) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator entries(fs::path(std::string(dir)), ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      logPrint("could not look for leftovers in " + escapeControlBytes(dir) + ": " +
                   systemReason(ec.value()),
               LogPriority::kFailure);
    }
    return;
  }
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename();
    // The entry itself: a link is neither the file nor the folder it leads to.
    const fs::file_type type = entry.symlink_status(ec).type();
    if (ec) continue;
    for (const LeftoverKind& kind : kinds) {
      const fs::file_type want = kind.directory ? fs::file_type::directory : fs::file_type::regular;
      if (type != want || !kind.matches(name)) continue;
      const std::string path = pathJoin(dir, name);
      if (kind.directory && !isOwnPrivateFolder(path)) break;
      const std::string shown = std::string(kind.what) + " " + escapeControlBytes(path);
      const std::optional<LeftoverSettled> settled = kind.settle ? kind.settle(path) : std::nullopt;
      if (settled) {
        logPrint(settled->entry,
                 settled->keep || settled->failed ? LogPriority::kFailure : LogPriority::kInfo);
      }
      if (settled && settled->keep) break;
      const Status removed = kind.directory ? removeTree(path) : removeFile(path);
      if (!removed) {
        logPrint("could not remove " + shown + ": " + removed.error().message(),
                 LogPriority::kFailure);
      } else if (!settled) {
        logPrint("removed " + shown + ": left behind by an earlier run that ended mid-way");
      }
      break;
    }
  }
}

}  // namespace ingress
