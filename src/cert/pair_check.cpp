/*
 * Parses a PEM certificate and private key from memory and accepts them only if they belong
 * together and the certificate carries exactly the expected DNS names. checkNewPair runs its tests
 * from cheapest to most specific and returns the first failure, so each later step can rely on the
 * earlier ones. The helpers wrap the text for OpenSSL, extract the names and format them for the
 * error.
 */
#include "cert/pair_check.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/openssl_handles.h"

namespace ingress {
namespace {

// No passphrase is asked for (openssl was told to write the key unencrypted): nothing prompts.
int noPassphrase(char*, int, int, void*) { return 0; }

// The BIO reads the caller's bytes in place without copying them, so `pem` must outlive it.
BIOPtr memoryOf(std::string_view pem) {
  return BIOPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// The DNS names among the certificate's subject alternative names, in order.
std::vector<std::string> dnsNamesOf(X509* cert) {
  std::vector<std::string> out;
  // The decoded list is a new object that the caller must free, hence the owning pointer. It is
  // null when the extension is absent, and the loop then yields no names.
  const std::unique_ptr<GENERAL_NAMES, FreeNames> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    // Other kinds of entry, such as IP addresses, are passed over and so do not affect the
    // comparison with the expected names.
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                     static_cast<std::size_t>(ASN1_STRING_length(dns)));
  }
  return out;
}

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out.empty() ? "nothing" : out;
}

}  // namespace

Status checkNewPair(std::string_view certPEM, std::string_view keyPEM,
                    const std::vector<std::string>& names) {
  // The thread's OpenSSL error queue is left empty: TLS connections on the same thread read it.
  struct ClearErrors {
    // Declared before the OpenSSL handles, it is destroyed after them, so it clears the queue on
    // each return, including errors raised by a failed parse.
    ~ClearErrors() { ERR_clear_error(); }
  } clearErrors;
  if (certPEM.empty()) return fail("the new certificate is empty");
  if (keyPEM.empty()) return fail("the new key is empty");
  const auto certIn = memoryOf(certPEM);
  const auto keyIn = memoryOf(keyPEM);
  if (!certIn || !keyIn) return fail("no memory to read the new pair");
  const X509Ptr cert(PEM_read_bio_X509(certIn.get(), nullptr, noPassphrase, nullptr));
  if (!cert) return fail("the new certificate is not a whole PEM certificate");
  const KeyPtr key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, noPassphrase, nullptr));
  if (!key) return fail("the new key is not a whole PEM private key");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return fail("the new key does not belong to the new certificate");
  }
  // Vector equality makes order and repeats count: a.test, b.test does not match b.test, a.test.
  if (const std::vector<std::string> got = dnsNamesOf(cert.get()); got != names) {
    return fail("the new certificate names " + listed(got) + " instead of " + listed(names));
  }
  return {};
}

}  // namespace ingress
