/*
 * Chooses what answers a path: a registered route or a redirect. resolve first compares the path
 * with its clean form, then finds the longest matching pattern, then checks whether a trailing
 * slash would reach a registered subtree. Paths are compared in decoded form; a redirect encodes
 * its path again, while the raw query is passed on untouched.
 */
#include "api/router.h"

#include "core/ascii.h"
#include "core/files.h"

namespace ingress {

void Router::add(std::string pattern, Handler handler, Dispatch dispatch, Gate gate) {
  // Growing the vector can move the stored routes, so a Route pointer obtained from resolve must
  // not be used after a later add.
  routes_.push_back(Route{std::move(pattern), std::move(handler), dispatch, std::move(gate)});
}

const Route* Router::match(std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    const bool subtree = !r.pattern.empty() && r.pattern.back() == '/';
    const bool hit = subtree ? path.starts_with(r.pattern) : path == r.pattern;
    // Strictly longer wins, so between equal patterns the first one registered stays. For
    // "/v1/tasks/t1", "/v1/tasks/" beats "/".
    if (hit && (best == nullptr || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best;
}

Router::Decision Router::resolve(std::string_view path, std::string_view rawQuery) const {
  auto withQuery = [&](std::string_view cleanPath) {
    std::string target = encodeRequestPath(cleanPath);
    if (!rawQuery.empty()) target.append("?").append(rawQuery);
    return target;
  };
  Decision d;
  std::string clean = cleanRequestPath(path);
  if (clean != path) {
    d.redirect = withQuery(clean);
    return d;
  }
  const Route* exact = match(path);
  // A route registered for exactly this path prevents the redirect; a match through a shorter
  // subtree such as "/" does not.
  if (!path.ends_with('/') && (exact == nullptr || exact->pattern != path)) {
    std::string slashed = std::string(path) + "/";
    for (const Route& r : routes_) {
      if (r.pattern == slashed) {
        d.redirect = withQuery(slashed);
        return d;
      }
    }
  }
  d.route = exact;
  return d;
}

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = pathClean(rooted);
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

std::optional<std::string> decodeRequestPath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Both digits must be present: in "/%4" the sign is at index 1 and the size is 3, so 1 + 2 >=
    // 3 refuses it.
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = hexValue(raw[i + 1]);
    const int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Decoded bytes are not scanned again, so "%2541" yields "%41" and not "A".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string encodeRequestPath(std::string_view path) {
  // "%" and "?" are absent, so a literal one in the decoded path goes out as "%25" or "%3F" and
  // cannot be read as an escape or as the start of the query.
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that for bytes from 128 up the shift below gives an index from 8 to 15 and not a
  // negative one.
  for (unsigned char c : path) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace ingress
