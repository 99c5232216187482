// The one call the daemon makes to the panel: fetching its bootstrap material at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/error.h"
#include "panel/http_client.h"

namespace ingress {

// The bootstrap material, the panel's answer under "bootstrap".
struct BootstrapMaterial {
  std::string nodeID;        // node_id: carried, not used
  std::string nodeType;      // node_type: carried, not used
  std::int64_t apiPort = 0;  // api_port: a value below 1 becomes 9443
  std::string nodeAPIToken;  // node_api_token: the bearer token the panel presents
  std::string caCertPEM;     // ca_cert_pem: required, otherwise unused
  std::string certPEM;       // cert_pem: node certificate, then intermediates
  std::string keyPEM;        // key_pem: the node certificate's private key
};

// value with space, "+", "#", "&" and "?" replaced by %20, %2B, %23, %26 and %3F, in one pass.
std::string urlQueryEscape(std::string_view value);

// Decodes a success answer's body: the first decoding failure (not one JSON value, or a
// member of the wrong type), or the completeness error when node_api_token, ca_cert_pem,
// cert_pem or key_pem is missing; api_port below 1 becomes 9443.
Result<BootstrapMaterial> decodeNodeBootstrap(std::string_view body);

// The most of the panel's error body that an error message shows (kept bytes, before
// escaping); a longer body is cut there with a mark (escapeLogText).
inline constexpr std::size_t kMaxShownErrorBody = 1024;

// GETs access.panelURL + "/api/v1/daemon/app-deployments/bootstrap?version=" + the escaped
// kVersion with the node id and daemon key headers, through `client`. The panel URL must be https,
// except for a loopback host (local development); otherwise nothing is sent. A status of 300
// or more fails with "panel returned <status>: <trimmed body>", status and body escaped for
// the log and the body cut at kMaxShownErrorBody. Logs nothing; the daemon key never appears
// in an error. The answer body is wiped once decoded.
Result<BootstrapMaterial> fetchNodeBootstrap(const HTTPClient& client, const PanelAccess& access);

}  // namespace ingress
