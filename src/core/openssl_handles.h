// Owners of OpenSSL objects: each frees its object with the library's own function when it goes.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace ingress {

struct FreeBIO {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct FreeX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeBN {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct FreeNames {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
// Text the library allocated (a number printed as decimal or hex).
struct FreeText {
  void operator()(char* t) const { OPENSSL_free(t); }
};

using BIOPtr = std::unique_ptr<BIO, FreeBIO>;
using X509Ptr = std::unique_ptr<X509, FreeX509>;
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;

}  // namespace ingress
