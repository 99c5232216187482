// The single operations that the daemon's slow routes are compared with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ingress::bench {

// Creates (or truncates) `path`.tmp with mode 0640, writes `data`, fsyncs and closes it, and
// renames it to `path`: the least that replacing a file durably in one step costs. Errors:
// "<op> <path>: <reason>".
Status writeSyncAndRename(const std::string& path, std::string_view data);

// Starts `program` (looked up on PATH) with `args`, output to /dev/null, and waits for it.
// Errors: "spawn <program>: <reason>", "<program>: exit status N".
Status spawnOnce(const std::string& program, const std::vector<std::string>& args);

}  // namespace ingress::bench
