// Path routing: exact patterns, subtree patterns (ending in "/") and the catch-all "/".
// Method and host play no part.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace ingress {

// Where a handler runs. Handlers that may wait (host programs, disk syncs) run off the I/O
// threads so that they never delay other connections.
enum class Dispatch { kInline, kBlocking };

struct Route {
  std::string pattern;
  Handler handler;
  Dispatch dispatch;
  Gate gate;  // empty: every request goes on
};

class Router {
 public:
  // Registers `pattern`: a path ending in "/" matches itself and every path below it, any
  // other pattern only itself. `gate`, when set, sees each request before its body is read.
  void add(std::string pattern, Handler handler, Dispatch dispatch, Gate gate = {});

  struct Decision {
    const Route* route = nullptr;  // the most specific match (nullptr only with no "/" route)
    // 301 target: the encoded clean path, plus "?" and the query when there is one.
    std::optional<std::string> redirect;
  };

  // Decides what answers `path` (decoded) with `rawQuery`. Before any handler: a path that is
  // not in clean form is redirected to its clean form, and a path whose subtree pattern
  // (path + "/") is registered while the path itself is not is redirected to that pattern.
  Decision resolve(std::string_view path, std::string_view rawQuery) const;

 private:
  const Route* match(std::string_view path) const;
  std::vector<Route> routes_;
};

// The clean form of a request path: a leading "/" added when missing, repeated "/" collapsed,
// "." and ".." elements resolved; a trailing "/" kept (except that "/" stays "/").
std::string cleanRequestPath(std::string_view path);

// Percent-decodes a request target's path. Fails on a malformed escape.
std::optional<std::string> decodeRequestPath(std::string_view raw);

// A path made safe for a Location header: bytes outside the path characters of RFC 3986
// (and "%") are percent-encoded.
std::string encodeRequestPath(std::string_view path);

}  // namespace ingress
