#include "api/response_text.h"

#include <string_view>

#include "core/http_status.h"

namespace ingress {

namespace {

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

std::string responseText(const Response& w, unsigned version, bool keepAlive, bool headOnly) {
  const int status = w.statusOrOK();
  std::string out;
  out.reserve(128 + w.body.size());
  // The request's own version, as "HTTP/1.0" for 10.
  out.append("HTTP/").append(std::to_string(version / 10)).append(".");
  out.append(std::to_string(version % 10)).append(" ").append(std::to_string(status));
  // A code without a registered phrase gets an empty one, which HTTP allows.
  out.append(" ").append(statusReason(status)).append("\r\n");
  if (!w.contentType.empty()) appendHeader(out, "Content-Type", w.contentType);
  for (const auto& [name, value] : w.headers) appendHeader(out, name, value);
  // HTTP/1.1 keeps a connection open unless told otherwise, HTTP/1.0 closes it.
  if (version >= 11 && !keepAlive) appendHeader(out, "Connection", "close");
  if (version < 11 && keepAlive) appendHeader(out, "Connection", "keep-alive");
  appendHeader(out, "Content-Length", std::to_string(w.body.size()));
  out.append("\r\n");
  if (!headOnly) out.append(w.body);
  return out;
}

}  // namespace ingress
