#include "core/leftovers.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/log_text.h"

namespace ingress {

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
      const Status removed = kind.directory ? removeTree(path) : removeFile(path);
      const std::string shown = std::string(kind.what) + " " + escapeControlBytes(path);
      if (removed) {
        logPrint("removed " + shown + ": left behind by an earlier run that ended mid-way");
      } else {
        logPrint("could not remove " + shown + ": " + removed.error().message(),
                 LogPriority::kFailure);
      }
      break;
    }
  }
}

}  // namespace ingress
