// The domain and path helpers: never crash; domain lists hold only non-empty, unique,
// lower-case host names; safePath gives one non-empty component that cannot climb; site and
// certificate paths stay inside their directories.
//
// The input is read twice: whole, as a site payload for jobDomains; and as lines, the first
// being the primary domain and the site directory, every line an extra domain, an
// application identifier and a certificate domain.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/files.h"
#include "site/names.h"

using namespace ingress;

namespace {

[[noreturn]] void broken(const char* property) {
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '*';
}

void checkDomainList(const std::vector<std::string>& list) {
  std::set<std::string> seen;
  for (const std::string& name : list) {
    if (name.empty() || name.front() == '.' || name.back() == '.') broken("domain list entry");
    for (char c : name) {
      if (!isHostNameChar(c)) broken("domain list character");
    }
    if (!seen.insert(name).second) broken("domain list repeat");
  }
}

void checkSafePath(std::string_view value) {
  const std::string s = safePath(value);
  if (s.empty() || s.find('/') != std::string::npos || s.find('\\') != std::string::npos ||
      s.find("..") != std::string::npos) {
    broken("safePath component");
  }
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A Let's Encrypt directory with one complete pair and one certificate without its key, and
// a self-signed directory, both made once per process.
struct CertDirs {
  std::string root;
  std::string live;
  std::string selfSigned;
  CertDirs() {
    std::string pattern = (std::filesystem::temp_directory_path() / "names-fuzz-XXXXXX").string();
    root = mkdtemp(pattern.data());
    live = root + "/live";
    selfSigned = root + "/certs";
    std::filesystem::create_directories(live + "/example.com");
    std::filesystem::create_directories(live + "/half.example.com");
    std::filesystem::create_directories(selfSigned);
    for (const char* file : {"/example.com/fullchain.pem", "/example.com/privkey.pem",
                             "/half.example.com/fullchain.pem"}) {
      (void)writeFile(live + file, "x");
    }
    setenv("SELF_SIGNED_CERT_DIR", selfSigned.c_str(), 1);
  }
  ~CertDirs() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

void checkCertificatePaths(const CertDirs& dirs, std::string_view domain) {
  const CertificatePaths p = certificatePaths(domain, dirs.live);
  const std::string name = safePath(normalizeDomain(domain));
  if (name == "." || name == "..") broken("certificate name climbs");
  const std::string le = dirs.live + "/" + name;
  if (p.cert == le + "/fullchain.pem") {
    if (p.key != le + "/privkey.pem" || !fileExists(p.cert) || !fileExists(p.key)) {
      broken("Let's Encrypt pair");
    }
    return;
  }
  // Self-signed: the name's two files directly inside the directory.
  if (p.cert != pathJoin(dirs.selfSigned, name + ".crt") ||
      p.key != pathJoin(dirs.selfSigned, name + ".key") || pathDir(p.cert) != dirs.selfSigned ||
      pathDir(p.key) != dirs.selfSigned || baseName(p.cert) != name + ".crt") {
    broken("self-signed pair");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CertDirs dirs;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkDomainList(jobDomains(Job{.PayloadJSON = std::string(text)}));

  std::vector<std::string> lines;
  for (std::size_t at = 0;;) {
    const std::size_t nl = text.find('\n', at);
    lines.emplace_back(text.substr(at, nl == std::string_view::npos ? nl : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  checkDomainList(normalizedDomains(lines.front(), lines));

  const Config cfg{.ConfigDir = lines.front()};
  const std::string dir = pathClean(cfg.ConfigDir);
  for (const std::string& line : lines) {
    checkSafePath(line);
    const std::string path = configPath(cfg, line);
    if (pathDir(path) != dir || baseName(path) != safePath(line) + ".conf") {
      broken("configPath outside the site directory");
    }
    checkCertificatePaths(dirs, line);
  }
  return 0;
}
