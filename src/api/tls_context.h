// The node API's server-side TLS settings, in one place.
#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "api/tls_identity.h"
#include "core/error.h"

namespace ingress {

struct SSLCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using TLSContext = std::unique_ptr<SSL_CTX, SSLCtxFree>;

// A server context holding `identity` with the listener's settings: TLS 1.2 and 1.3 only,
// and for TLS 1.2 only forward-secret AEAD suites (ECDHE with AES-GCM or ChaCha20-Poly1305).
// Fails with the library's reason when it refuses the chain or key under these settings and
// its security level (e.g. "ee key too small" for a 1024-bit RSA key).
Result<TLSContext> makeServerTLSContext(const TLSIdentity& identity);

}  // namespace ingress
