#include "api/tls_context.h"

#include <openssl/err.h>

namespace ingress {

namespace {

// ECDHE key exchange with AEAD ciphers only: no CBC (padding oracles), no static RSA key
// exchange (no forward secrecy). DHE is left out as it would need DH parameters of our own.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

Error settingFailed(const char* what) {
  const unsigned long code = ERR_peek_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return Error(std::string(what) + ": " + (reason != nullptr ? reason : "unknown error"));
}

}  // namespace

Result<TLSContext> makeServerTLSContext(const TLSIdentity& identity) {
  ERR_clear_error();
  TLSContext ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail(settingFailed("create TLS context"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return fail(settingFailed("set lowest TLS version"));
  }
  if (SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers) != 1) {
    return fail(settingFailed("set TLS 1.2 cipher suites"));
  }
  if (SSL_CTX_set_ciphersuites(ctx.get(), kTls13Suites) != 1) {
    return fail(settingFailed("set TLS 1.3 cipher suites"));
  }
  if (auto installed = installTLSIdentity(ctx.get(), identity); !installed) {
    return fail(installed.error());
  }
  return ctx;
}

}  // namespace ingress
