// Values fixed when the daemon is built.
#pragma once

#include <string_view>

namespace ingress {

// The release number, sent to the panel, reported by the health route and the version flag.
extern const std::string_view kVersion;
// The short source revision the binary was built from ("unknown" outside a git checkout).
extern const std::string_view kCommit;

}  // namespace ingress
