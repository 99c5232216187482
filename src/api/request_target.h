// The request target of an HTTP/1.x request line, split into what the router takes.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace ingress {

// Splits a request target into its path (still percent-encoded) and its query (the text
// after the first "?", without it; empty when there is none). An absolute-form target
// ("http://host/path?q", scheme in any case) loses its scheme and authority; one that names
// no path then has "/". Fails for a target that names no path: "*", or one that does not
// start with "/". The views point into `target`.
std::optional<std::pair<std::string_view, std::string_view>> splitTarget(std::string_view target);

}  // namespace ingress
