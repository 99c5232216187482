// An answer as the bytes that go on the wire, built in one buffer so that it leaves in one
// TLS record with no per-header allocation.
#pragma once

#include <string>
#include <string_view>

#include "api/http.h"

namespace ingress {

// A plain-text answer that the server gives on its own (no handler involved): `status`, the
// content type "text/plain; charset=utf-8" and `text` followed by a newline.
Response plainAnswer(int status, std::string_view text);

// The status line in the request's `version` (11: "HTTP/1.1 200 OK"), Content-Type when
// set, the further headers in order (handlers set each name at most once), the connection header
// that `keepAlive` needs for `version` ("close" for 1.1, "keep-alive" for 1.0), Content-Length of
// the body, and the body unless `headOnly`.
std::string responseText(const Response& w, unsigned version, bool keepAlive, bool headOnly);

}  // namespace ingress
