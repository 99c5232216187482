/*
 * Holds the process-wide lock table for site files and sweeps temporary ones out of the site
 * directory.
 */
#include "site/site_files.h"

#include <optional>
#include <string_view>

#include "core/files.h"
#include "core/leftovers.h"
#include "site/names.h"

namespace ingress {

KeyedMutex& siteFileLocks() {
  // Built on the first call, which C++ makes thread-safe; every caller gets the same table.
  static KeyedMutex locks;
  return locks;
}

void removeSiteFileLeftovers(const NodeSettings& cfg) {
  removeLeftovers(
      cfg.configDir,
      {{.what = "temporary site file", .directory = false, .matches = [](std::string_view name) {
          // The suffix is tested on the file the temporary one was written for, so other files'
          // leftovers stay.
          const std::optional<std::string_view> file = temporaryFileFor(name);
          return file && file->ends_with(kSiteFileSuffix);
        }}});
}

}  // namespace ingress
