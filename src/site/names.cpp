#include "site/names.h"

#include <sys/stat.h>

#include <unordered_set>

#include "core/files.h"
#include "core/json_read.h"
#include "core/unicode.h"

namespace ingress {
namespace {

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '*';
}

bool isHostName(std::string_view name) {
  for (char c : name) {
    if (!isHostNameChar(c)) return false;
  }
  return true;
}

// An ordered domain list being built: each offered name is normalised and kept only once.
class DomainList {
 public:
  void offer(std::string_view value) {
    std::string name = normalizeDomain(value);
    if (name.empty() || !isHostName(name) || !seen_.insert(name).second) return;
    list_.push_back(std::move(name));
  }
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> list_;
};

}  // namespace

std::string normalizeDomain(std::string_view name) {
  std::string lower = toLower(trimSpace(name));
  std::string_view v(lower);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  return std::string(v);
}

std::vector<std::string> normalizedDomains(std::string_view primary,
                                           const std::vector<std::string>& extra) {
  DomainList list;
  list.offer(primary);
  for (const std::string& name : extra) list.offer(name);
  return list.take();
}

std::vector<std::string> jobDomains(const Job& job) {
  const json::Value payload = json::parseOrEmpty(job.PayloadJSON);
  json::Fields fields(payload, "site payload");
  const std::string domain = fields.string("domain");
  const std::vector<std::string> domains = fields.strings("domains");
  const bool includeWWW = fields.boolean("include_www");

  DomainList list;
  list.offer(domain);
  for (const std::string& name : domains) list.offer(name);
  // The raw value decides, so "WWW.example.com" still gets a lower-case www name of its own.
  if (includeWWW && !domain.empty() && !domain.starts_with("www.")) list.offer("www." + domain);
  return list.take();
}

std::string safePath(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value.compare(i, 2, "..") == 0) {
      ++i;
      continue;
    }
    const char c = value[i];
    out.push_back(c == '/' || c == '\\' ? '_' : c);
  }
  return out.empty() ? "unknown" : out;
}

std::string configPath(const Config& cfg, std::string_view appID) {
  return pathJoin(cfg.ConfigDir, safePath(appID) + ".conf");
}

CertificatePaths certificatePaths(std::string_view domain, std::string_view liveDir) {
  const std::string name = safePath(normalizeDomain(domain));
  const std::string live = std::string(liveDir) + "/" + name;
  CertificatePaths le{live + "/fullchain.pem", live + "/privkey.pem"};
  if (fileExists(le.cert) && fileExists(le.key)) return le;
  const std::string dir = getenv("SELF_SIGNED_CERT_DIR", kDefaultCertDir);
  return {pathJoin(dir, name + ".crt"), pathJoin(dir, name + ".key")};
}

bool fileExists(std::string_view path) {
  // A NUL byte would cut the name short and test another file.
  if (path.find('\0') != std::string_view::npos) return false;
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace ingress
