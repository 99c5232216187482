// The certificate each site serves, read from the site files and the certificate files at
// scrape time. Each file is read and parsed again only when its identity or change time has
// changed, so a scrape of hundreds of sites costs a directory listing and a stat per file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "core/certificate_pem.h"
#include "core/mutex.h"

namespace ingress {

struct SiteCertificateSettings {
  std::string configDir;           // the site files: every "*.conf" in it
  std::string letsEncryptLiveDir;  // where the renderer finds Let's Encrypt pairs
  std::string selfSignedDir;       // where the renderer finds self-signed pairs
};

// Which pair a site file names: the renderer picks the Let's Encrypt pair when it exists, else
// the self-signed pair; a site without either is rendered for plain HTTP (kNone).
enum class CertificateKind {
  kNone,         // no ssl_certificate: plain HTTP
  kLetsEncrypt,  // under the Let's Encrypt folder
  kSelfSigned,   // under the self-signed folder
  kOther,        // elsewhere (a file edited by hand)
  kUnknown,      // the site file itself could not be read
};

// "none", "letsencrypt", "self_signed", "other", "unknown".
std::string_view certificateKindName(CertificateKind kind);

struct SiteCertificate {
  std::string app;     // the site file's name without ".conf"
  std::string domain;  // its first server name
  CertificateKind kind = CertificateKind::kNone;
  bool readable = false;   // the certificate (or, for kUnknown, the site file) could be read
  CertificateDates dates;  // when readable and kind is not kNone
};

class SiteCertificateCollector {
 public:
  explicit SiteCertificateCollector(SiteCertificateSettings settings);

  // One entry per site file, in file-name order. Never fails: a folder that cannot be listed
  // gives no entries, a file that cannot be read or parsed gives an unreadable entry.
  std::vector<SiteCertificate> scan() EXCLUDES(mu_);

  // Files read and parsed since construction (site files, certificate files): what the cache
  // saves shows here.
  std::size_t siteFileReads() const EXCLUDES(mu_);
  std::size_t certificateReads() const EXCLUDES(mu_);

  // A file as the cache knows it: same key, same content.
  struct FileKey {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec changed{};
    bool operator==(const FileKey& o) const;
  };

 private:
  struct SiteEntry {
    FileKey key;
    bool readable = false;
    std::string domain;
    std::string certificatePath;
  };
  struct CertificateEntry {
    FileKey key;
    bool readable = false;
    CertificateDates dates;
  };

  SiteEntry site(const std::string& path, std::map<std::string, SiteEntry>& next) REQUIRES(mu_);
  CertificateEntry certificate(const std::string& path,
                               std::map<std::string, CertificateEntry>& next) REQUIRES(mu_);

  const SiteCertificateSettings settings_;
  mutable Mutex mu_;
  // By path; a scan keeps only the entries it used, so removed sites leave the cache.
  std::map<std::string, SiteEntry> sites_ GUARDED_BY(mu_);
  std::map<std::string, CertificateEntry> certificates_ GUARDED_BY(mu_);
  std::size_t siteFileReads_ GUARDED_BY(mu_) = 0;
  std::size_t certificateReads_ GUARDED_BY(mu_) = 0;
};

}  // namespace ingress
