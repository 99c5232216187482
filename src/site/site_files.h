// The one lock table for site files, shared by the writer and the cleanup route.
#pragma once

#include "core/keyed_mutex.h"

namespace ingress {

// Keyed by the file's path (configPath), so two identifiers that map to one file share a key.
// Held around the write or removal of that file only, never around a web-server restart.
KeyedMutex& siteFileLocks();

}  // namespace ingress
