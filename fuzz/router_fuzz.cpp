// Request-target splitting, path decoding, cleaning, matching and the redirect target: never
// crashes, a split target gives a path within it that starts with "/" and holds no "?",
// cleaning is idempotent, and a redirect target is always a clean path without control bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/request_target.h"
#include "api/router.h"

using namespace ingress;

namespace {

const Router& routes() {
  static const Router r = [] {
    Router t;
    for (const char* p :
         {"/v1/ssl/configure", "/v1/ingress/configure", "/v1/health", "/v1/tasks/", "/"}) {
      t.add(
          p, [](const Request&, Response&) {}, Dispatch::kInline);
    }
    return t;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (const auto split = splitTarget(raw)) {
    const auto within = [&](std::string_view part) {
      return part.empty() ||
             (part.data() >= raw.data() && part.data() + part.size() <= raw.data() + raw.size());
    };
    const std::string_view path = split->first;
    if (!path.starts_with('/') || path.find('?') != std::string_view::npos) std::abort();
    if (!(within(path) || path == "/") || !within(split->second)) std::abort();
  }
  const std::string encoded = encodeRequestPath(raw);
  for (unsigned char c : encoded) {
    if (c <= 0x20 || c >= 0x7f) std::abort();
  }
  if (decodeRequestPath(encoded) != std::string(raw)) std::abort();

  const auto path = decodeRequestPath(raw);
  if (!path) return 0;
  const std::string clean = cleanRequestPath(*path);
  if (clean.empty() || clean.front() != '/' || cleanRequestPath(clean) != clean) std::abort();
  const Router::Decision d = routes().resolve(*path, "q=1");
  if (d.redirect) {
    for (unsigned char c : *d.redirect) {
      if (c <= 0x20 || c >= 0x7f) std::abort();
    }
  } else if (d.route == nullptr || *path != clean) {
    std::abort();
  }
  return 0;
}
