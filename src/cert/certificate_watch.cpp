/*
 * Finds the certificate pairs that site files name and works out why a pair could not be loaded,
 * repeating the expensive reads only after a change on disk. scan() lists the site files, reuses
 * or parses each one, and then takes a reading of every path they name. problem() works from such
 * a scan: it compares the site's two readings with those of its last check and goes through the
 * files again only if they differ. Both keep their results in caches guarded by mu_, and neither
 * holds the lock while certificate or key files are examined.
 */
#include "cert/certificate_watch.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/certificate_pem.h"
#include "core/paths.h"
#include "core/secret.h"
#include "site/names.h"
#include "site/site_file_facts.h"

namespace ingress {
namespace {

// Site files, certificates and keys are a few KiB; anything larger is no file of theirs.
constexpr off_t kLargestFile = 1 << 20;

// pathIsUnder for a `dir` already clean, cleaning `path` only when it needs it: a look asks
// this of every path, and nearly all are clean.
bool isUnder(std::string_view path, std::string_view dir) {
  // Clean here means absolute, with no doubled slash, no "." or ".." part and no trailing slash.
  // Other paths, such as "/certs/../x", must go to pathIsUnder, because a plain prefix test would
  // accept them.
  const bool clean = path.starts_with('/') && path.find("//") == std::string_view::npos &&
                     path.find("/./") == std::string_view::npos &&
                     path.find("/../") == std::string_view::npos && !path.ends_with("/.") &&
                     !path.ends_with("/..") && (path.size() == 1 || !path.ends_with('/'));
  if (!clean) return pathIsUnder(path, dir);
  // The length test comes first, so the index is in range, and it also rules out the folder
  // itself. The slash test stops a mere common prefix: with dir "/certs", "/certs/a" passes, but
  // "/certs-old/a" has '-' at index 6.
  return path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace

// The derived paths read folders_, not the parameter, which has been moved from by then. That
// relies on the header declaring folders_ ahead of them.
CertificateWatch::CertificateWatch(Host& host, WatchFolders folders)
    : host_(host),
      folders_(std::move(folders)),
      configDir_(pathClean(folders_.configDir)),
      liveDir_(pathJoin(folders_.letsEncryptDir, "live")),
      selfSignedDir_(pathClean(folders_.selfSignedDir)) {}

bool CertificateWatch::watches(std::string_view path) const {
  return isUnder(path, liveDir_) || isUnder(path, selfSignedDir_);
}

// A failure is kept as a reading too, so a file that vanishes or comes back compares as changed
// and makes problem() check the pair again.
FileReading CertificateWatch::readingOf(const std::string& path) {
  if (!watches(path)) {
    return {.error = path + " lies outside " + liveDir_ + " and " + folders_.selfSignedDir};
  }
  Result<FileIdentity> identity = host_.fileIdentity(path);
  if (!identity) return {.error = identity.error().message()};
  return {.identity = *identity};
}

// An empty result covers two cases. A plain-HTTP site is still put into `next` and so is not
// parsed again, while a file that could not be read is left out and tried again at the next scan.
std::optional<WatchedSite> CertificateWatch::siteAt(const std::string& path,
                                                    const std::string& name,
                                                    std::map<std::string, SiteFile>& next) {
  // Taken before the text is read: if the file changes in between, the cache holds the older
  // identity, and the next scan sees a difference and reads it again.
  const Result<FileIdentity> identity = host_.fileIdentity(path);
  if (!identity || !identity->regular || identity->size > kLargestFile) return std::nullopt;
  // Taking entries out of siteFiles_ is fine because scan() replaces the whole map after its loop;
  // what remains by then belongs to files that changed or went away.
  if (auto it = siteFiles_.find(path); it != siteFiles_.end() && it->second.identity == *identity) {
    // Moved, not copied, into the next cache.
    return next.insert(siteFiles_.extract(it)).position->second.site;
  }
  const Result<std::string> text = host_.readFile(path);
  if (!text) return std::nullopt;
  SiteFileFacts facts = readSiteFileFacts(*text);
  SiteFile file{.identity = *identity};
  // The certificate path alone decides. A file that names only a key counts as plain HTTP.
  if (!facts.certificatePath.empty()) {
    file.site = WatchedSite{.app = std::string(siteFileApp(name)),
                            .domain = std::move(facts.firstDomain),
                            .certificate = std::move(facts.certificatePath),
                            .key = std::move(facts.keyPath)};
  }
  return next.emplace(path, std::move(file)).first->second.site;
}

CertificateScan CertificateWatch::scan() {
  CertificateScan out;
  const Result<std::vector<DirectoryEntry>> entries = host_.listDirectory(folders_.configDir);
  MutexLock lock(mu_);
  std::map<std::string, SiteFile> next;
  // If the listing failed, `next` stays empty, so both caches are emptied below and the next scan
  // that succeeds parses every site file afresh.
  if (entries) {
    for (const DirectoryEntry& entry : *entries) {
      // Operators may keep a site file as a link; a folder is no site.
      if (!isSiteFileName(entry.name) || entry.type == EntryKind::kDirectory) continue;
      const std::string path = configDir_ == "/" ? "/" + entry.name : configDir_ + "/" + entry.name;
      if (auto site = siteAt(path, entry.name, next)) {
        out.sites.push_back(std::move(*site));
      }
    }
  }
  // Removed sites leave the caches.
  siteFiles_ = std::move(next);
  // The set holds views into out.sites, which must not be altered while it is in use.
  std::unordered_set<std::string_view> apps;
  for (const WatchedSite& site : out.sites) apps.insert(site.app);
  std::erase_if(pairs_, [&apps](const auto& checked) { return !apps.contains(checked.first); });
  // The readings below touch no cache, so a slow stat does not hold up a concurrent problem().
  lock.unlock();
  for (const WatchedSite& site : out.sites) {
    for (const std::string* path : {&site.certificate, &site.key}) {
      // Sites that share a certificate share one reading, and so see the same state of it within a
      // scan. An empty key path gets no entry; checkPair reports it.
      if (!path->empty() && !out.files.contains(*path)) {
        out.files.emplace(*path, readingOf(*path));
      }
    }
  }
  return out;
}

// The tests that need only the reading come first, and the path is resolved last. A path outside
// the watched folders stops at the first line, since its reading holds an error and no identity.
std::string CertificateWatch::checkFile(const std::string& path, const FileReading& reading) {
  if (!reading.identity) return reading.error;
  if (!reading.identity->regular) return path + ": not a regular file";
  if (reading.identity->size > kLargestFile) return path + ": larger than 1 MiB";
  // Where its links end must be where its name is: certbot's live/ links lead into its
  // archive/, and nothing may lead elsewhere.
  const bool live = isUnder(path, liveDir_);
  // For live paths the bound is certbot's whole folder, not live/: a link from
  // <folder>/live/a.test leads to <folder>/archive/a.test, which is beside live/, not in it.
  const std::string& root = live ? folders_.letsEncryptDir : folders_.selfSignedDir;
  const Result<std::string> target = host_.resolvePath(path);
  if (!target) return target.error().message();
  // The folder is resolved as well, since it may itself be reached through a link; a resolved
  // target would then never lie under the unresolved name.
  const Result<std::string> resolvedRoot = host_.resolvePath(root);
  if (!resolvedRoot || !pathIsUnder(*target, *resolvedRoot)) {
    return path + ": leads to " + *target + ", outside " + root;
  }
  return "";
}

// Stops at the first problem, with the certificate ahead of the key, so when both files are bad
// the message names the certificate.
std::string CertificateWatch::checkPair(const WatchedSite& site, const FileReading& certificate,
                                        const FileReading& key) {
  if (site.key.empty()) return "the site file names no ssl_certificate_key";
  for (const auto& [path, reading] :
       {std::pair(&site.certificate, &certificate), std::pair(&site.key, &key)}) {
    if (std::string problem = checkFile(*path, *reading); !problem.empty()) return problem;
  }
  Result<std::string> certificateText = host_.readFile(site.certificate);
  if (!certificateText) return certificateText.error().message();
  if (auto facts = readCertificateFacts(*certificateText); !facts) {
    return site.certificate + ": not a certificate (" + facts.error().message() + ")";
  }
  Result<std::string> keyText = host_.readFile(site.key);
  if (!keyText) return keyText.error().message();
  // The key's text is overwritten once checked.
  const SecretString secret(std::move(*keyText));
  if (Status pair = checkKeyBelongsToCertificate(*certificateText, secret.view()); !pair) {
    return site.key + ": " + pair.error().message();
  }
  return "";
}

std::string CertificateWatch::problem(const WatchedSite& site, const CertificateScan& scan) {
  const auto readingAt = [&scan](const std::string& path) {
    const auto it = scan.files.find(path);
    return it == scan.files.end() ? FileReading{} : it->second;
  };
  const FileReading certificate = readingAt(site.certificate);
  const FileReading key = readingAt(site.key);
  {
    MutexLock lock(mu_);
    if (auto it = pairs_.find(site.app);
        it != pairs_.end() && it->second.certificate == certificate && it->second.key == key) {
      return it->second.problem;
    }
  }
  // Reading and parsing run without the lock. Two calls for one app may therefore both do the
  // work, and the later one's result stays.
  std::string found = checkPair(site, certificate, key);
  MutexLock lock(mu_);
  // Stored with the scan's readings, not fresh ones: a file that changes after the scan reads
  // differently in the next one and is checked again. Problems are remembered just as successes
  // are.
  pairs_[site.app] = CheckedPair{certificate, key, found};
  return found;
}

}  // namespace ingress
