// A small certificate authority for local runs and tests: keys, self-signed roots and
// certificates they issue, all as PEM text.
#pragma once

#include <string>
#include <vector>

namespace ingress::testpki {

enum class KeyKind { kEC, kRSA };
// kPKCS8: "PRIVATE KEY"; kTraditional: "RSA PRIVATE KEY" (PKCS #1) or "EC PRIVATE KEY" (SEC 1).
enum class KeyFormat { kPKCS8, kTraditional };

struct Issued {
  std::string certPEM;
  std::string keyPEM;
};

struct Subject {
  std::string commonName;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  bool isCA = false;
  KeyKind keyKind = KeyKind::kEC;
  unsigned rsaBits = 2048;  // for KeyKind::kRSA
  KeyFormat keyFormat = KeyFormat::kPKCS8;
  int validDays = 30;
};

// A self-signed certificate (a root CA when subject.isCA).
Issued selfSigned(const Subject& subject);

// A certificate for `subject` signed by `issuer` (whose certPEM holds it first).
Issued issue(const Issued& issuer, const Subject& subject);

}  // namespace ingress::testpki
