#include "site/certificate_files.h"

#include "core/digest.h"
#include "core/paths.h"
#include "site/names.h"

namespace ingress {
namespace {

CertificatePaths letsEncryptPair(std::string_view base, std::string_view liveDir) {
  const std::string dir = std::string(liveDir) + "/" + std::string(base);
  return {dir + "/fullchain.pem", dir + "/privkey.pem"};
}

CertificatePaths selfSignedPair(std::string_view name, std::string_view certDir) {
  SelfSignedFiles files = selfSignedFiles(certDir, name);
  return {std::move(files.cert), std::move(files.key)};
}

// The longest name a file may have, and the longest suffix of the self-signed files.
constexpr std::size_t kMaxFileName = 255;
constexpr std::string_view kLongestSelfSignedSuffix = ".openssl.cnf";
constexpr std::size_t kMaxSelfSignedBase = kMaxFileName - kLongestSelfSignedSuffix.size();
// 128 bits of the digest: two names never share one.
constexpr std::size_t kShortenedDigestBytes = 16;

// `base` cut so that it and the digest of `name` fit the longest base: no two names share it.
std::string shortenedBase(std::string_view base, std::string_view name) {
  const std::string tail = "~" + sha256Hex(name).substr(0, 2 * kShortenedDigestBytes);
  return std::string(base.substr(0, kMaxSelfSignedBase - tail.size())) + tail;
}

// The key is asked about only when the certificate exists.
bool bothExist(Host& host, const CertificatePaths& pair) {
  return host.fileExists(pair.cert) && host.fileExists(pair.key);
}

}  // namespace

SelfSignedFiles selfSignedFiles(std::string_view certDir, std::string_view name) {
  std::string base = safePath(name);
  if (base.size() > kMaxSelfSignedBase) base = shortenedBase(base, name);
  SelfSignedFiles files{.cert = pathJoin(certDir, base + ".crt"),
                        .key = pathJoin(certDir, base + ".key"),
                        .config = pathJoin(certDir, base + std::string(kLongestSelfSignedSuffix))};
  files.base = std::move(base);
  return files;
}

std::optional<CertificatePaths> siteCertificate(Host& host, std::string_view name,
                                                std::string_view certDir,
                                                std::string_view liveDir) {
  for (CertificatePaths pair :
       {letsEncryptPair(safePath(name), liveDir), selfSignedPair(name, certDir)}) {
    if (bothExist(host, pair)) return pair;
  }
  return std::nullopt;
}

}  // namespace ingress
