#include "api/tls_identity.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>

namespace ingress {

namespace {

BIOPtr memoryBio(std::string_view text) {
  return BIOPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// OpenSSL's reason for the first queued failure, and an empty error queue afterwards.
std::string openSSLReason() {
  const unsigned long code = ERR_peek_error();
  const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string reason = text != nullptr ? text : "unknown error";
  ERR_clear_error();
  return reason;
}

// Refuses to decrypt: the key must be given in the clear, and nothing may prompt.
int noPassphrase(char*, int, int, void*) { return -1; }

// True when `pem` holds a block whose label ends in "PRIVATE KEY" (PKCS #8, "RSA PRIVATE KEY",
// "EC PRIVATE KEY", "ENCRYPTED PRIVATE KEY").
bool hasPrivateKeyBlock(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos;
       at = pem.find(kBegin, at + 1)) {
    const std::size_t labelStart = at + kBegin.size();
    const std::size_t labelEnd = pem.find("-----", labelStart);
    if (labelEnd == std::string_view::npos) break;
    if (pem.substr(labelStart, labelEnd - labelStart).ends_with("PRIVATE KEY")) return true;
  }
  return false;
}

bool isEndOfPEM() {
  const unsigned long code = ERR_peek_last_error();
  return ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

}  // namespace

Result<TLSIdentity> loadTLSIdentity(std::string_view certPEM, std::string_view keyPEM) {
  ERR_clear_error();
  TLSIdentity id;
  BIOPtr certs = memoryBio(certPEM);
  for (;;) {
    X509* cert = PEM_read_bio_X509(certs.get(), nullptr, noPassphrase, nullptr);
    if (cert == nullptr) {
      if (isEndOfPEM()) {
        ERR_clear_error();
        break;
      }
      return fail("parse certificate " + std::to_string(id.chain.size() + 1) + ": " +
                  openSSLReason());
    }
    id.chain.emplace_back(cert);
  }
  if (id.chain.empty()) return fail("no CERTIFICATE block in the certificate PEM");

  if (!hasPrivateKeyBlock(keyPEM)) return fail("no PRIVATE KEY block in the key PEM");
  BIOPtr keyBio = memoryBio(keyPEM);
  id.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  if (!id.key) return fail("parse private key: " + openSSLReason());
  if (X509_check_private_key(id.chain.front().get(), id.key.get()) != 1) {
    ERR_clear_error();
    return fail("private key does not match the certificate's public key");
  }
  return id;
}

Status installTLSIdentity(SSL_CTX* ctx, const TLSIdentity& identity) {
  ERR_clear_error();
  // The library checks each certificate and the key against the context's security level
  // here ("ee key too small", "ca md too weak"): its reason is the message.
  if (SSL_CTX_use_certificate(ctx, identity.chain.front().get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, identity.key.get()) != 1) {
    return fail(openSSLReason());
  }
  for (std::size_t i = 1; i < identity.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, identity.chain[i].get()) != 1) {
      return fail("certificate " + std::to_string(i + 1) + ": " + openSSLReason());
    }
  }
  return {};
}

}  // namespace ingress
