// The one lock table for site files, shared by the writer and the cleanup route, and the
// start-up sweep of the site directory.
#pragma once

#include "core/config.h"
#include "core/keyed_mutex.h"

namespace ingress {

// Keyed by the file's path (configPath), so two identifiers that map to one file share a key.
// Held around the write or removal of that file only, never around a web-server restart.
KeyedMutex& siteFileLocks();

// Removes the temporary site files that writes of an earlier run left in cfg.configDir
// ("<name>.conf.tmp-" and six letters or digits: the run ended mid-write), logging each
// (core/leftovers), so that the web server never loads a cut file. For start-up. (A
// temporary file beside the target of an operator's link elsewhere is not looked for.)
void removeSiteFileLeftovers(const NodeSettings& cfg);

}  // namespace ingress
