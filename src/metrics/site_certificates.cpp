#include "metrics/site_certificates.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "core/files.h"
#include "site/site_file_facts.h"

namespace ingress {
namespace {

// Site files and certificates are a few KiB; anything larger is not read.
constexpr off_t kLargestFile = 1 << 20;

std::optional<SiteCertificateCollector::FileKey> keyOf(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return SiteCertificateCollector::FileKey{st.st_dev, st.st_ino, st.st_size, st.st_ctim};
}

// The key of the file at `path` (links followed), or nullopt when it is not a regular file.
std::optional<SiteCertificateCollector::FileKey> statKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return keyOf(st);
}

// The whole text of the regular file at `path`, with the key of what was read; nullopt when
// it is missing, not a regular file, larger than kLargestFile or unreadable. Opened without
// blocking, so a FIFO planted in its place cannot stall a scrape.
std::optional<std::pair<SiteCertificateCollector::FileKey, std::string>> readSmallFile(
    const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size > kLargestFile) return std::nullopt;
  const auto key = keyOf(st);
  if (!key) return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return std::pair(*key, std::move(text));
}

// The names of the site files in `dir`, sorted. Hidden names (temporary files of an atomic
// write) are not sites.
std::vector<std::string> siteFileNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (isSiteFileName(name)) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string_view certificateKindName(CertificateKind kind) {
  switch (kind) {
    case CertificateKind::kNone: return "none";
    case CertificateKind::kLetsEncrypt: return "letsencrypt";
    case CertificateKind::kSelfSigned: return "self_signed";
    case CertificateKind::kOther: return "other";
    case CertificateKind::kUnknown: return "unknown";
  }
  return "unknown";
}

bool SiteCertificateCollector::FileKey::operator==(const FileKey& o) const {
  return device == o.device && inode == o.inode && size == o.size &&
         changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

SiteCertificateCollector::SiteCertificateCollector(SiteCertificateSettings settings)
    : settings_(std::move(settings)) {}

SiteCertificateCollector::SiteEntry SiteCertificateCollector::site(
    const std::string& path, std::map<std::string, SiteEntry>& next) {
  const auto key = statKey(path);
  if (key) {
    if (auto it = sites_.find(path); it != sites_.end() && it->second.key == *key) {
      return next[path] = it->second;
    }
  }
  SiteEntry entry;
  ++siteFileReads_;
  if (auto file = readSmallFile(path)) {
    SiteFileFacts facts = readSiteFileFacts(file->second);
    entry = SiteEntry{file->first, true, std::move(facts.firstDomain),
                      std::move(facts.certificatePath)};
    next[path] = entry;
  }
  return entry;
}

SiteCertificateCollector::CertificateEntry SiteCertificateCollector::certificate(
    const std::string& path, std::map<std::string, CertificateEntry>& next) {
  if (auto it = next.find(path); it != next.end()) return it->second;  // shared by sites
  const auto key = statKey(path);
  if (key) {
    if (auto it = certificates_.find(path); it != certificates_.end() && it->second.key == *key) {
      return next[path] = it->second;
    }
  }
  CertificateEntry entry;
  ++certificateReads_;
  if (auto file = readSmallFile(path)) {
    entry.key = file->first;
    if (auto dates = readCertificateDates(file->second)) {
      entry.readable = true;
      entry.dates = *dates;
    }
    // An unparsable file is remembered too: it is parsed again only once it changes.
    next[path] = entry;
  }
  return entry;
}

std::vector<SiteCertificate> SiteCertificateCollector::scan() {
  const std::vector<std::string> names = siteFileNames(settings_.configDir);
  std::vector<SiteCertificate> out;
  out.reserve(names.size());
  MutexLock lock(mu_);
  std::map<std::string, SiteEntry> nextSites;
  std::map<std::string, CertificateEntry> nextCertificates;
  for (const std::string& name : names) {
    SiteCertificate& s = out.emplace_back();
    s.app = siteFileApp(name);
    const SiteEntry entry = site(settings_.configDir + "/" + name, nextSites);
    s.domain = entry.domain;
    if (!entry.readable) {
      s.kind = CertificateKind::kUnknown;
      continue;
    }
    const std::string& cert = entry.certificatePath;
    if (cert.empty()) {
      s.kind = CertificateKind::kNone;
      s.readable = true;
      continue;
    }
    s.kind = pathIsUnder(cert, settings_.letsEncryptLiveDir) ? CertificateKind::kLetsEncrypt
             : pathIsUnder(cert, settings_.selfSignedDir)    ? CertificateKind::kSelfSigned
                                                             : CertificateKind::kOther;
    const CertificateEntry c = certificate(cert, nextCertificates);
    s.readable = c.readable;
    s.dates = c.dates;
  }
  sites_ = std::move(nextSites);
  certificates_ = std::move(nextCertificates);
  return out;
}

std::size_t SiteCertificateCollector::siteFileReads() const {
  MutexLock lock(mu_);
  return siteFileReads_;
}

std::size_t SiteCertificateCollector::certificateReads() const {
  MutexLock lock(mu_);
  return certificateReads_;
}

}  // namespace ingress
