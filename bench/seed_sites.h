// A site directory of many applications, as a busy node's would be.
#pragma once

#include <string>

#include "core/error.h"

namespace ingress::bench {

// Writes `count` plain-HTTP site files ("bench-site-000000.conf", ...) into `dir`, each
// proxying its own names to its own upstream.
Status seedSiteFiles(const std::string& dir, int count);

}  // namespace ingress::bench
