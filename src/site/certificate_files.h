// Which certificate files a site is served with: certbot's pair for its first name when both
// files exist, else the self-signed pair, named here for the generator and the renderer alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/host.h"

namespace ingress {

// certbot's folder, and where in it certbot files the certificates it obtains, one directory
// per first domain (links into its archive/).
inline constexpr std::string_view kLetsEncryptDir = "/etc/letsencrypt";
inline constexpr std::string_view kLetsEncryptLiveDir = "/etc/letsencrypt/live";

struct CertificatePaths {
  std::string cert;
  std::string key;
};

// The files of the self-signed certificate whose first name is `name` (a domain list entry,
// already normalised): <base>.crt, <base>.key and <base>.openssl.cnf in `certDir`. <base> is
// safePath(name), unless the longest of the three would pass the file-name limit (255 bytes):
// then it is the name's first 210 bytes, "~" and 32 hex digits of the SHA-256 of the whole name
// (243 bytes). No DNS name holds "~", so a shortened base is never another name's. The one
// naming of these files: the generator writes them, the renderer looks for them.
struct SelfSignedFiles {
  std::string base;
  std::string cert;
  std::string key;
  std::string config;
};
SelfSignedFiles selfSignedFiles(std::string_view certDir, std::string_view name);

// The pair a site whose first name is `name` (already normalised) serves: the Let's Encrypt pair
// under `liveDir` when both of its files exist on `host`, else the self-signed pair in `certDir`
// (selfSignedFiles) when both of its files exist, else none (the site is plain HTTP).
std::optional<CertificatePaths> siteCertificate(Host& host, std::string_view name,
                                                std::string_view certDir,
                                                std::string_view liveDir = kLetsEncryptLiveDir);

}  // namespace ingress
