// The certificate files the sites use, as they are on disk: the pairs that the site files name
// (ssl_certificate, ssl_certificate_key), each path read for what it leads to (stat, links
// followed: a link given a new target, or a file renewed in place, reads differently). A scan
// costs a directory listing and a stat per site file and per certificate or key path; a site
// file is read again only when it has changed, and a pair is read and checked only when its
// readings have.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/file_types.h"
#include "core/host.h"
#include "core/mutex.h"

namespace ingress {

struct WatchFolders {
  std::string configDir;       // the site files: every "*.conf" in it (hidden names are not)
  std::string letsEncryptDir;  // certbot's folder: the pairs under its live/ (links into its
                               // archive/)
  std::string selfSignedDir;   // the self-signed pairs
};

// What a certificate or key path led to when it was read: a file's identity, or why it led to
// none (the error's message).
struct FileReading {
  std::optional<FileIdentity> identity;
  std::string error;
  friend bool operator==(const FileReading&, const FileReading&) = default;
};

// A site that serves a certificate.
struct WatchedSite {
  std::string app;          // the site file's name without ".conf"
  std::string domain;       // its first server name
  std::string certificate;  // its ssl_certificate path
  std::string key;          // its ssl_certificate_key path ("" when it names none)
  friend bool operator==(const WatchedSite&, const WatchedSite&) = default;
};

struct CertificateScan {
  std::vector<WatchedSite> sites;            // in file-name order; plain-HTTP sites are not
  std::map<std::string, FileReading> files;  // every certificate and key path they name
};

class CertificateWatch {
 public:
  // Reads the disk through `host`, which must outlive the watch.
  CertificateWatch(Host& host, WatchFolders folders);
  CertificateWatch(const CertificateWatch&) = delete;
  CertificateWatch& operator=(const CertificateWatch&) = delete;

  // The sites and their files now. Never fails: a folder that cannot be listed gives no site, a
  // site file that cannot be read is left out. A path that does not lie (by its name) under
  // letsEncryptDir/live or selfSignedDir is not read: its reading is the error "<path> lies
  // outside <live> and <self-signed folder>", which never changes.
  CertificateScan scan() EXCLUDES(mu_);

  // True when `path` lies (by its name) under letsEncryptDir/live or selfSignedDir: a path the
  // scans read.
  bool watches(std::string_view path) const;

  // Why the web server could not load `site`'s pair as `scan` read it, or "" when it could:
  // a file's reading error; "<path>: not a regular file"; "<path>: larger than 1 MiB";
  // "<path>: leads to <target>, outside <folder>" (its links end outside letsEncryptDir, or
  // outside selfSignedDir, as its name is under one or the other); "<path>: not a certificate
  // (<why>)"; "<key>: no private key"; "<key>: the private key does not belong to the
  // certificate"; "the site file names no ssl_certificate_key". The files are read only when
  // the site's readings differ from those of the last call for it.
  std::string problem(const WatchedSite& site, const CertificateScan& scan) EXCLUDES(mu_);

 private:
  struct SiteFile {
    FileIdentity identity;
    std::optional<WatchedSite> site;  // none: a plain-HTTP site
  };
  struct CheckedPair {
    FileReading certificate;
    FileReading key;
    std::string problem;
  };

  // The site at `path` (named `name`), read again only when its identity changed.
  std::optional<WatchedSite> siteAt(const std::string& path, const std::string& name,
                                    std::map<std::string, SiteFile>& next) REQUIRES(mu_);
  FileReading readingOf(const std::string& path);
  std::string checkPair(const WatchedSite& site, const FileReading& certificate,
                        const FileReading& key);
  // Why the file at `path` (read as `reading`) is no file the web server could load, or "".
  std::string checkFile(const std::string& path, const FileReading& reading);

  Host& host_;
  const WatchFolders folders_;
  const std::string configDir_;  // the folders, clean
  const std::string liveDir_;
  const std::string selfSignedDir_;
  Mutex mu_;
  std::map<std::string, SiteFile> siteFiles_ GUARDED_BY(mu_);  // by path: the last scan's
  std::map<std::string, CheckedPair> pairs_ GUARDED_BY(mu_);   // by app
};

}  // namespace ingress
