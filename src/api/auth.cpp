/*
 * Compares the Authorization header with the expected token and, on a mismatch, fills in the
 * refusal itself so the caller has only to send it.
 */
#include "api/auth.h"

#include <openssl/crypto.h>

#include "api/envelope.h"

namespace ingress {

bool authorizedByPanel(std::string_view token, std::string_view authorization) {
  // Otherwise a bare "Bearer " would match, being 7 + 0 characters long.
  if (token.empty()) return false;
  constexpr std::string_view kScheme = "Bearer ";
  // Also keeps both comparisons below within bounds: "s3cret" needs exactly 7 + 6 = 13 characters.
  if (authorization.size() != kScheme.size() + token.size()) return false;
  // The length may show; the content must not.
  const bool schemeOK = CRYPTO_memcmp(authorization.data(), kScheme.data(), kScheme.size()) == 0;
  const bool tokenOK =
      CRYPTO_memcmp(authorization.data() + kScheme.size(), token.data(), token.size()) == 0;
  // Both results are already computed; `&` avoids a short-circuit between them.
  return schemeOK & tokenOK;
}

bool requirePanelAuth(std::string_view token, const Request& head, Response& w) {
  if (authorizedByPanel(token, head.authorization)) return true;
  w.contentType = "application/json";
  w.status = 401;
  const json::Object error{{"code", "unauthorized"}};
  writeNodeResponse(
      w, {.status = EnvelopeStatus::kFailed, .message = "unauthorized", .error = &error});
  return false;
}

}  // namespace ingress
