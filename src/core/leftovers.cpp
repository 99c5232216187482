/*
 * Sweeps one directory, testing each entry against the kinds in order until one fits by type and
 * name; that kind alone decides whether the entry is settled, removed or left.
 */
#include "core/leftovers.h"

#include <string>

#include "core/error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/log_text.h"

namespace ingress {

void removeLeftovers(Host& host, std::string_view dir, const std::vector<LeftoverKind>& kinds) {
  const Result<std::vector<DirectoryEntry>> listed = host.listDirectory(dir);
  if (!listed) {
    if (listed.error().code() != ErrorCode::kNotFound) {
      // The cause is preferred because the outer message may repeat the directory this line
      // already names.
      const Error* reason = listed.error().cause();
      logPrint("could not look for leftovers in " + escapeControlBytes(dir) + ": " +
               (reason != nullptr ? reason->message() : listed.error().message()));
    }
    return;
  }
  for (const DirectoryEntry& entry : *listed) {
    for (const LeftoverKind& kind : kinds) {
      // The entry itself: a link is neither the file nor the folder it leads to.
      const EntryKind want = kind.directory ? EntryKind::kDirectory : EntryKind::kFile;
      if (entry.type != want || !kind.matches(entry.name)) continue;
      const std::string path = pathJoin(dir, entry.name);
      // Checked before settle, so a folder that is not private is neither settled nor removed, and
      // no later kind gets to claim it.
      if (kind.directory && !host.isPrivateDirectory(path)) break;
      const std::string shown = std::string(kind.what) + " " + escapeControlBytes(path);
      const std::optional<LeftoverSettled> settled = kind.settle ? kind.settle(path) : std::nullopt;
      if (settled) logPrint(settled->entry);
      if (settled && settled->keep) break;
      // Settling comes first because removal destroys what the folder records.
      const Status removed = kind.directory ? host.removeTree(path) : host.removeFile(path);
      if (!removed) {
        logPrint("could not remove " + shown + ": " + removed.error().message());
      } else if (!settled) {
        logPrint("removed " + shown + ": left behind by an earlier run that ended mid-way");
      }
      break;
    }
  }
}

}  // namespace ingress
