// The request view and answer that handlers see. Only the server turns sockets into these,
// so features never depend on the HTTP stack.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ingress {

struct Request {
  std::string method;         // as sent, e.g. "POST"
  std::string path;           // percent-decoded path, without the query
  std::string rawQuery;       // text after "?", as sent
  std::string authorization;  // first Authorization header, surrounding white space removed
  std::string body;           // at most kMaxBodyBytes; reading stops there
};

// Request bodies are read up to this many bytes; what lies beyond is not read.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

struct Response {
  int status = 0;  // 0 until a handler sets one; sent as 200
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
  std::string body;

  int statusOrOK() const { return status == 0 ? 200 : status; }
};

// A route's handler: reads the request, fills the answer. Never throws.
using Handler = std::function<void(const Request&, Response&)>;

// A route's check of a request whose header is complete, made before its body is read
// (`head.body` is empty) and before its handler is dispatched: true lets the request on;
// false refuses it with the answer in `w`, sent at once. Never throws.
using Gate = std::function<bool(const Request& head, Response& w)>;

}  // namespace ingress
