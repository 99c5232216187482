/*
 * Cuts a request target into path and query without copying, by narrowing one view: past a scheme
 * and authority when present, then at the first question mark.
 */
#include "api/request_target.h"

#include "core/ascii.h"

namespace ingress {

std::optional<std::pair<std::string_view, std::string_view>> splitTarget(std::string_view t) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && equalAsciiFold(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      const std::size_t slash = t.find_first_of("/?");
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      if (t.starts_with('?')) return std::pair(std::string_view("/"), t.substr(1));
      break;
    }
  }
  if (!t.starts_with('/')) return std::nullopt;
  const std::size_t q = t.find('?');
  if (q == std::string_view::npos) return std::pair(t, std::string_view());
  return std::pair(t.substr(0, q), t.substr(q + 1));
}

}  // namespace ingress
