#include "panel/bootstrap.h"

#include "core/build_info.h"
#include "core/json_read.h"
#include "core/log_text.h"
#include "core/secret.h"
#include "core/unicode.h"
#include "panel/http_client.h"

namespace ingress {

namespace {

constexpr std::size_t kMaxAnswerBytes = 1 << 20;
constexpr std::string_view kBootstrapPath = "/api/v1/daemon/app-deployments/bootstrap?version=";

}  // namespace

std::string urlQueryEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case ' ': out += "%20"; break;
      case '+': out += "%2B"; break;
      case '#': out += "%23"; break;
      case '&': out += "%26"; break;
      case '?': out += "%3F"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

// Wipes the string members of `value` and of its "bootstrap" objects: the parsed answer
// holds the node key and the token.
void wipeAnswerStrings(json::Value& value, int depth = 0) {
  if (!value.isObject()) return;
  for (auto& [key, member] : value.asObject().members()) {
    // The tree is not const: only its accessor is.
    if (member.isString()) wipe(const_cast<std::string&>(member.asString()));
    if (depth == 0) wipeAnswerStrings(member, 1);
  }
}

}  // namespace

Result<BootstrapMaterial> decodeNodeBootstrap(std::string_view body) {
  auto root = json::parse(body);
  if (!root) return fail(root.error());
  struct WipeOnExit {
    json::Value& tree;
    ~WipeOnExit() { wipeAnswerStrings(tree); }
  } wipeOnExit{*root};
  json::Fields answer(*root, "bootstrap answer");
  BootstrapMaterial b;
  std::optional<Error> firstError = answer.error();
  if (const json::Value* inner = answer.find("bootstrap")) {
    json::Fields f(*inner, "bootstrap");
    b.nodeID = f.string("node_id");
    b.nodeType = f.string("node_type");
    b.apiPort = f.integer("api_port");
    b.nodeAPIToken = f.string("node_api_token");
    b.caCertPEM = f.string("ca_cert_pem");
    b.certPEM = f.string("cert_pem");
    b.keyPEM = f.string("key_pem");
    if (!firstError) firstError = f.error();
  }
  if (firstError) return fail(*firstError);
  if (b.certPEM.empty() || b.keyPEM.empty() || b.caCertPEM.empty() || b.nodeAPIToken.empty()) {
    return fail(
        "panel bootstrap response did not include CA, node certificate, and API token material");
  }
  if (b.apiPort < 1) b.apiPort = kDefaultAPIPort;
  return b;
}

Result<BootstrapMaterial> fetchNodeBootstrap(const HTTPClient& client, const PanelAccess& access) {
  const std::string url = access.panelURL + std::string(kBootstrapPath) + urlQueryEscape(kVersion);
  auto parsed = client.parseURL(url);
  // The URL itself stays out of these errors: it may carry credentials.
  if (!parsed) {
    return fail(Error("parse panel URL: " + parsed.error().message(), ErrorCode::kConfiguration));
  }
  // The daemon key must never cross a network in the clear.
  if (parsed->scheme != "https" && !(parsed->scheme == "http" && isLoopbackHost(parsed->host))) {
    return fail(Error("panel URL scheme \"" + parsed->scheme +
                          "\" refused: the panel must be reached over https (plain http only on "
                          "loopback)",
                      ErrorCode::kConfiguration));
  }
  auto answer = client.get(url,
                           {{"X-App-Deployment-Node-Id", access.nodeID},
                            {"X-App-Deployment-Daemon-Key", access.daemonKey.view()}},
                           kMaxAnswerBytes);
  if (!answer) return fail(answer.error());
  if (answer->status >= 300) {
    // The panel's text goes to the log: it must not forge entries or reach a terminal raw.
    // 401 and 403: the panel does not accept this node id or key, which no retry changes.
    const bool refused = answer->status == 401 || answer->status == 403;
    return fail(Error("panel returned " + escapeLogText(answer->statusText, kMaxShownErrorBody) +
                          ": " + escapeLogText(trimSpace(answer->body), kMaxShownErrorBody),
                      refused ? ErrorCode::kConfiguration : ErrorCode::kOther));
  }
  auto decoded = decodeNodeBootstrap(answer->body);
  wipe(answer->body);
  return decoded;
}

}  // namespace ingress
