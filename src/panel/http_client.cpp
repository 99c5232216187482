/*
 * Performs GET requests through a libcurl loaded at run time, which is given an allocator that
 * wipes blocks on release. HTTPClient::get builds the header list once, then calls getOnce for
 * each hop with a fresh handle, whose callbacks gather the reason and body in an Exchange.
 * Redirects are followed here, not by libcurl, so that the origin is checked before the headers
 * are sent again. The loaded library must outlive the handles, lists and strings taken from it,
 * since their deleters call into it.
 */
#include "panel/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "core/ascii.h"
#include "core/config.h"
#include "core/http_status.h"
#include "core/secret.h"
#include "core/unicode.h"
#include "panel/curl_library.h"

namespace ingress {

namespace {

// Counts redirect answers: the tenth ends the call, so at most ten requests go out and nine
// redirects are followed.
constexpr int kMaxRedirects = 10;

struct CurlFree {
  const CurlLibrary* lib = nullptr;
  void operator()(CURL* h) const { lib->easyCleanup(h); }
  void operator()(CURLU* u) const { lib->urlCleanup(u); }
  // The header lines may carry a credential.
  void operator()(curl_slist* l) const {
    for (curl_slist* node = l; node != nullptr; node = node->next) {
      wipeBytes(node->data, std::strlen(node->data));
    }
    lib->slistFreeAll(l);
  }
  void operator()(char* s) const { lib->free(s); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using URLPtr = std::unique_ptr<CURLU, CurlFree>;
using ListPtr = std::unique_ptr<curl_slist, CurlFree>;
using CurlString = std::unique_ptr<char, CurlFree>;

// libcurl's memory, wiped before it is released: its request buffer holds the daemon key
// and its receive buffers the answer (node key, token).
void wipingFree(void* p) {
  if (p == nullptr) return;
  // The usable size, not the requested one, since wipingRealloc lets a block grow into its slack
  // without a record.
  wipeBytes(p, malloc_usable_size(p));
  std::free(p);
}
void* wipingRealloc(void* p, std::size_t size) {
  if (p == nullptr) return std::malloc(size);
  const std::size_t usable = malloc_usable_size(p);
  // A block that still fits stays in place. With 24 usable bytes, a request for 20 returns the
  // same pointer, while one for 40 gets a new block, copies 24 bytes and wipes the old one.
  if (size != 0 && size <= usable) return p;
  void* moved = std::malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, p, std::min(size, usable));
  wipingFree(p);
  return moved;
}
char* wipingStrdup(const char* s) {
  const std::size_t size = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, s, size);
  return copy;
}

// malloc and calloc stay the standard ones, and the other functions allocate with malloc too, so
// malloc_usable_size and std::free apply to every block.
constexpr CurlAllocator kWipingAllocator{
    .malloc = std::malloc,
    .free = wipingFree,
    .realloc = wipingRealloc,
    .strdup = wipingStrdup,
    .calloc = std::calloc,
};

std::optional<std::string> urlPart(const CurlLibrary& lib, CURLU* u, CURLUPart part,
                                   unsigned flags = 0) {
  char* raw = nullptr;
  if (lib.urlGet(u, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  const CurlString owned(raw, CurlFree{&lib});
  return std::string(raw);
}

// The URL as it may appear in a log or an error: without a password.
std::string redactedURL(const CurlLibrary& lib, const std::string& url) {
  const URLPtr u(lib.url(), CurlFree{&lib});
  if (!u || lib.urlSet(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  if (!urlPart(lib, u.get(), CURLUPART_PASSWORD)) return url;
  lib.urlSet(u.get(), CURLUPART_PASSWORD, "xxxxx", 0);
  return urlPart(lib, u.get(), CURLUPART_URL).value_or(url);
}

// What one exchange collects through libcurl's callbacks.
struct Exchange {
  std::size_t maxBody = 0;
  std::string body;
  bool bodyCapped = false;
  // True from the blank line that ends a header block until another status line starts a new one;
  // getOnce relies on it to tell a cut body from no answer.
  bool headersDone = false;
  std::string reason;  // of the last status line
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // The body never exceeds maxBody, so this cannot wrap. With a limit of 10, 8 bytes held and 5
  // arriving, room is 2: two bytes are kept and the transfer stops.
  const std::size_t room = ex->maxBody - ex->body.size();
  const std::size_t take = std::min(n, room);
  // The body may carry credentials: grow it by hand, so that no outgrown buffer is released
  // with a copy of them.
  if (ex->body.size() + take > ex->body.capacity()) {
    std::string grown;
    // The cap is enough because size plus take stays within maxBody. From a full capacity of 1000
    // with 500 arriving, 2000 is reserved unless maxBody is lower.
    grown.reserve(std::min(ex->maxBody, std::max(ex->body.capacity() * 2, ex->body.size() + take)));
    grown.append(ex->body);
    wipe(ex->body);
    ex->body.swap(grown);
  }
  ex->body.append(data, take);
  if (n > room) {
    ex->bodyCapped = true;
    return 0;  // stops the transfer: the rest is not read
  }
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 403 Forbidden\r\n": the reason is what follows the code.
    ex->headersDone = false;
    // Cleared first, because a line such as "HTTP/1.1 200" with nothing after the code must not
    // keep the reason of an earlier block.
    ex->reason.clear();
    const std::size_t codeStart = line.find(' ');
    if (codeStart != std::string_view::npos) {
      const std::size_t reasonStart = line.find(' ', codeStart + 1);
      if (reasonStart != std::string_view::npos) {
        std::string_view reason = line.substr(reasonStart + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
          reason.remove_suffix(1);
        }
        ex->reason = std::string(trimSpace(reason));
      }
    }
  } else if (line == "\r\n" || line == "\n") {
    ex->headersDone = true;
  }
  return size * count;
}

// Both sides come from parseURL, which lowercases scheme and host and fills in the default port,
// so an https URL without a port equals one with :443.
bool sameOrigin(const ParsedURL& a, const ParsedURL& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

Result<ParsedURL> HTTPClient::parseURL(std::string_view url) const {
  const CurlLibrary& lib = *curl_;
  const URLPtr u(lib.url(), CurlFree{&lib});
  if (!u) return fail("out of memory");
  const std::string text(url);
  if (const CURLUcode rc = lib.urlSet(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return fail(lib.urlStrerror(rc));
  }
  ParsedURL parsed;
  parsed.scheme = asciiLower(urlPart(lib, u.get(), CURLUPART_SCHEME).value_or(""));
  parsed.host = asciiLower(urlPart(lib, u.get(), CURLUPART_HOST).value_or(""));
  const std::string port = urlPart(lib, u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0");
  parsed.port = std::strtol(port.c_str(), nullptr, 10);
  return parsed;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  // IPv6 is expected in the bracketed form that parseURL gives. Names other than localhost are not
  // resolved and end up false.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    const std::string inner(host.substr(1, host.size() - 2));
    return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

namespace {

// The request's header lines. A credential's text is wiped from every copy made here.
Result<ListPtr> headerLines(
    const CurlLibrary& lib,
    const std::vector<std::pair<std::string_view, std::string_view>>& headers) {
  ListPtr list(nullptr, CurlFree{&lib});
  for (const auto& [name, value] : headers) {
    // libcurl drops a header whose value is blank; "Name;" sends it with an empty value.
    const bool blank = value.find_first_not_of(" \t") == std::string_view::npos;
    std::string line;
    // Room for the longest form, name plus ": " plus value, so appending never reallocates and
    // leaves a copy behind.
    line.reserve(name.size() + value.size() + 2);
    line.append(name);
    if (blank) {
      line.append(";");
    } else {
      line.append(": ").append(value);
    }
    // The list keeps its own copy of the line, so this one can be wiped at once, even when
    // appending fails.
    curl_slist* head = lib.slistAppend(list.get(), line.c_str());
    wipe(line);
    if (head == nullptr) return fail("out of memory");
    // Appending keeps the head of a list that has one: only the first line makes it.
    if (!list) list.reset(head);
  }
  return list;
}

// What one request of a GET gets back: the status, where a redirect points, what was read.
struct Hop {
  long status = 0;
  std::optional<std::string> location;
  Exchange exchange;
};

// One request to `url`, without following a redirect, within `left`. Fails when no answer
// header arrived; a failure while reading the body only shortens the body.
Result<Hop> getOnce(const CurlLibrary& lib, const TrustStore& trust, const std::string& url,
                    const curl_slist* headerList, std::size_t maxBody,
                    std::chrono::milliseconds left) {
  const CurlPtr h(lib.easyInit(), CurlFree{&lib});
  if (!h) return fail("out of memory");
  Hop hop;
  hop.exchange.maxBody = maxBody;
  char errorText[CURL_ERROR_SIZE] = {};
  lib.easySetopt(h.get(), CURLOPT_URL, url.c_str());
  lib.easySetopt(h.get(), CURLOPT_HTTPGET, 1L);
  lib.easySetopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  lib.easySetopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  lib.easySetopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Covers the whole transfer. Zero would mean no limit to libcurl, which is why get does not call
  // with nothing left.
  lib.easySetopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  lib.easySetopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easySetopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust store: the system's, unless the settings name another.
  if (!trust.file.empty() || !trust.directory.empty()) {
    // Null switches off the source that is not named, so naming only a directory leaves libcurl's
    // default file out of use.
    lib.easySetopt(h.get(), CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
    lib.easySetopt(h.get(), CURLOPT_CAPATH,
                   trust.directory.empty() ? nullptr : trust.directory.c_str());
  }
  lib.easySetopt(h.get(), CURLOPT_HTTPHEADER, headerList);
  lib.easySetopt(h.get(), CURLOPT_WRITEFUNCTION, onBody);
  lib.easySetopt(h.get(), CURLOPT_WRITEDATA, &hop.exchange);
  lib.easySetopt(h.get(), CURLOPT_HEADERFUNCTION, onHeader);
  lib.easySetopt(h.get(), CURLOPT_HEADERDATA, &hop.exchange);
  lib.easySetopt(h.get(), CURLOPT_ERRORBUFFER, errorText);

  const CURLcode rc = lib.easyPerform(h.get());
  // Once the headers are complete, a transfer error still counts as an answer: onBody stopping at
  // the limit ends up here too, with the part read so far.
  if (rc != CURLE_OK && !hop.exchange.headersDone) {
    return fail(errorText[0] != '\0' ? errorText : lib.easyStrerror(rc));
  }
  lib.easyGetinfo(h.get(), CURLINFO_RESPONSE_CODE, &hop.status);
  char* location = nullptr;
  lib.easyGetinfo(h.get(), CURLINFO_REDIRECT_URL, &location);
  const bool redirect = hop.status == 301 || hop.status == 302 || hop.status == 303 ||
                        hop.status == 307 || hop.status == 308;
  // libcurl gives the target as an absolute URL in memory owned by the handle, so it is copied. A
  // redirect status without a target is returned as an ordinary answer.
  if (redirect && location != nullptr) hop.location = location;
  return hop;
}

// The answer as the caller sees it: the standard reason phrase when the status line had none.
HTTPAnswer answerOf(Hop& hop) {
  HTTPAnswer answer;
  answer.status = static_cast<int>(hop.status);
  const std::string reason =
      hop.exchange.reason.empty() ? std::string(statusReason(answer.status)) : hop.exchange.reason;
  answer.statusText = std::to_string(answer.status);
  if (!reason.empty()) answer.statusText += " " + reason;
  answer.body = std::move(hop.exchange.body);
  return answer;
}

}  // namespace

Result<HTTPClient> HTTPClient::open(std::chrono::milliseconds limit, TrustStore trust) {
  auto lib = loadCurlLibrary(kWipingAllocator);
  if (!lib) return fail(lib.error());
  return HTTPClient(limit, std::move(trust), std::move(*lib));
}

HTTPClient::HTTPClient(std::chrono::milliseconds limit, TrustStore trust,
                       std::unique_ptr<CurlLibrary> curl)
    : limit_(limit), trust_(std::move(trust)), curl_(std::move(curl)) {}
// A moved-from client has given up its curl_, which get and parseURL dereference, so it can only
// be assigned to or destroyed.
HTTPClient::HTTPClient(HTTPClient&&) noexcept = default;
HTTPClient& HTTPClient::operator=(HTTPClient&&) noexcept = default;
HTTPClient::~HTTPClient() = default;

Result<HTTPAnswer> HTTPClient::get(
    const std::string& url,
    const std::vector<std::pair<std::string_view, std::string_view>>& headers,
    std::size_t maxBody) const {
  using Clock = std::chrono::steady_clock;
  // Shared by all hops: with a limit of 5 s and 3 s spent on the first, the second has 2 s.
  const auto deadline = Clock::now() + limit_;
  const CurlLibrary& lib = *curl_;
  const std::string shown = redactedURL(lib, url);
  auto failure = [&](std::string_view why) {
    return fail("GET " + shown + ": " + std::string(why));
  };

  auto origin = parseURL(url);
  if (!origin) return failure(origin.error().message());
  auto headerList = headerLines(lib, headers);
  if (!headerList) return failure(headerList.error().message());

  std::string current = url;
  for (int hops = 1;; ++hops) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return failure("time limit reached while following redirects");
    auto hop = getOnce(lib, trust_, current, headerList->get(), maxBody, left);
    if (!hop) return failure(hop.error().message());
    // Any status that is not a redirect with a target ends the loop as a success; judging 4xx and
    // 5xx is left to the caller.
    if (!hop->location) return answerOf(*hop);
    auto target = parseURL(*hop->location);
    // Compared with the first URL, as the same header lines, credentials included, go to every
    // hop. A step from https to http is refused too, since the scheme differs.
    if (!target || !sameOrigin(*origin, *target)) {
      return failure("redirect to " + redactedURL(lib, *hop->location) +
                     " refused: it leaves the panel's origin");
    }
    if (hops >= kMaxRedirects) {
      return failure("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    current = *hop->location;
  }
}

}  // namespace ingress
