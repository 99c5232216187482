// The HTTP client through which the daemon calls the panel.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/error.h"

namespace ingress {

struct HTTPAnswer {
  int status = 0;
  std::string statusText;  // "403 Forbidden": the code and the server's reason phrase, or
                           // the standard phrase when the status line carries none
  std::string body;        // at most the requested number of bytes
};

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 literal keeps its brackets
  long port = 0;       // explicit or the scheme's default
};

// True for the loopback hosts of local development: localhost, 127.0.0.0/8 and [::1].
bool isLoopbackHost(std::string_view host);

struct CurlLibrary;

// The client of the daemon's panel call. It holds libcurl, opened for it alone: destroying the
// client closes the library, so its mappings leave the process. Each exchange (connecting, sending,
// every redirect and reading the body) must end within `limit`.
//
// The server's certificate is verified against `trust` (the system trust store when both of
// its members are empty); verification is never switched off. Proxies come from the usual
// environment variables.
class HTTPClient {
 public:
  // Opens libcurl. Fails with "load libcurl: <reason>" when it is missing or incomplete.
  static Result<HTTPClient> open(std::chrono::milliseconds limit, TrustStore trust = {});
  // A moved-from client may only be destroyed or assigned to.
  HTTPClient(HTTPClient&&) noexcept;
  HTTPClient& operator=(HTTPClient&&) noexcept;
  ~HTTPClient();

  // Parses an absolute URL. Fails with the parser's reason.
  Result<ParsedURL> parseURL(std::string_view url) const;

  // GETs `url` with `headers` (name, value). Redirects are followed only within the origin
  // (scheme, host, port) of `url`, so headers never reach another server; a redirect elsewhere
  // fails the call. Reads at most `maxBody` bytes of the answer body; a failure while reading
  // the body is not an error (what was read is returned). Errors name the redacted URL,
  // e.g. `GET https://panel.example/x: Could not resolve host: panel.example`.
  // Header values and the body may be credentials: every copy of them that this client makes
  // and releases is wiped first, and the caller wipes the returned body when done.
  Result<HTTPAnswer> get(const std::string& url,
                         const std::vector<std::pair<std::string_view, std::string_view>>& headers,
                         std::size_t maxBody) const;

 private:
  HTTPClient(std::chrono::milliseconds limit, TrustStore trust, std::unique_ptr<CurlLibrary> curl);

  std::chrono::milliseconds limit_;
  TrustStore trust_;
  std::unique_ptr<CurlLibrary> curl_;
};

}  // namespace ingress
