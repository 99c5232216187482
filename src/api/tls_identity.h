// The node API's TLS identity: a certificate chain and its private key, from PEM in memory.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/openssl_handles.h"

namespace ingress {

struct TLSIdentity {
  std::vector<X509Ptr> chain;  // leaf first, then intermediates
  KeyPtr key;
};

// Parses `certPEM` (one or more CERTIFICATE blocks: the leaf, then intermediates) and
// `keyPEM` (the leaf's private key as PKCS #1, PKCS #8 or SEC 1; an encrypted key is refused,
// nothing ever prompts). Fails when either holds no usable block, a block does not parse, or
// the key does not match the leaf's public key. Error texts never include key material.
Result<TLSIdentity> loadTLSIdentity(std::string_view certPEM, std::string_view keyPEM);

// Installs the identity in `ctx`: the leaf and key, and every intermediate as chain
// certificate so that all of them are sent in the handshake. Fails with the library's reason
// when it refuses one under the context's security level ("ee key too small"); a refused
// intermediate is named by its place in the chain ("certificate 2: ca md too weak").
Status installTLSIdentity(SSL_CTX* ctx, const TLSIdentity& identity);

}  // namespace ingress
