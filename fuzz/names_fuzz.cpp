// The domain and path helpers and the site plan: never crash; domain lists hold only unique,
// lower-case names that could be DNS names (labels of 1 to 63, no "-" at either end of a
// label, at most 253 in all, "*" only as a whole first label); an accepted upstream host is a
// dotted quad or such a name without "*"; safePath gives one non-empty component that cannot
// climb; site and certificate paths stay inside their directories. A site plan's certificate
// names are its server names and at most one www name after them; a planned site file has a
// non-blank id, names, a trimmed upstream host and a port of 1 to 65535, and renders to
// directive lines that its values cannot end early.
//
// The input is read twice: whole, as a site payload for siteNames and the plan; and as lines,
// the first being the primary domain and the site directory, every line an extra domain, an
// upstream host, an application identifier and a certificate domain.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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
#include "core/unicode.h"
#include "site/certificate_files.h"
#include "site/names.h"
#include "site/render.h"
#include "site/site_plan.h"
#include "site/site_request.h"

using namespace ingress;

namespace {

[[noreturn]] void broken(const char* property) {
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '*';
}

std::vector<std::string_view> labelsOf(std::string_view name) {
  std::vector<std::string_view> labels;
  for (std::size_t at = 0;;) {
    const std::size_t dot = name.find('.', at);
    labels.push_back(name.substr(at, dot == std::string_view::npos ? dot : dot - at));
    if (dot == std::string_view::npos) return labels;
    at = dot + 1;
  }
}

// The DNS shape, written apart from the code under test.
void checkDNSShape(std::string_view name, bool wildcard) {
  if (name.empty() || name.size() > 253) broken("name length");
  const std::vector<std::string_view> labels = labelsOf(name);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string_view label = labels[i];
    if (label.empty() || label.size() > 63) broken("label length");
    if (label.front() == '-' || label.back() == '-') broken("label hyphen");
    if (label.find('*') != std::string_view::npos &&
        !(wildcard && i == 0 && label == "*" && labels.size() >= 2)) {
      broken("wildcard label");
    }
  }
}

void checkDomainList(const std::vector<std::string>& list) {
  std::set<std::string> seen;
  for (const std::string& name : list) {
    for (char c : name) {
      if (!isHostNameChar(c)) broken("domain list character");
    }
    checkDNSShape(name, true);
    if (!seen.insert(name).second) broken("domain list repeat");
  }
}

void checkUpstreamHost(std::string_view address) {
  if (!isUpstreamHost(address)) return;
  for (char c : address) {
    if (!isHostNameChar(c) && !(c >= 'A' && c <= 'Z')) broken("upstream character");
  }
  if (address.find_first_not_of("0123456789.") != std::string_view::npos) {
    checkDNSShape(address, false);
    return;
  }
  const std::vector<std::string_view> parts = labelsOf(address);
  if (parts.size() != 4) broken("dotted quad parts");
  for (std::string_view part : parts) {
    if (part.empty()) broken("dotted quad part");
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    if (part.size() > 3 || std::stoi(std::string(part)) > 255) broken("dotted quad value");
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
      (void)replaceFile(live + file, "x");
    }
  }
  ~CertDirs() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

void checkCertificatePaths(const CertDirs& dirs, std::string_view domain) {
  const std::string name = safePath(domain);
  if (name == "." || name == "..") broken("certificate name climbs");
  // Self-signed: the name's files directly inside the directory.
  const SelfSignedFiles files = selfSignedFiles(dirs.selfSigned, domain);
  for (const std::string* path : {&files.cert, &files.key, &files.config}) {
    if (pathDir(*path) != dirs.selfSigned || !baseName(*path).starts_with(files.base)) {
      broken("self-signed files");
    }
  }
  RealHost host;
  const std::optional<CertificatePaths> p =
      siteCertificate(host, domain, dirs.selfSigned, dirs.live);
  if (!p) return;
  const std::string le = dirs.live + "/" + name;
  if (p->cert != le + "/fullchain.pem" || p->key != le + "/privkey.pem" || !fileExists(p->cert) ||
      !fileExists(p->key)) {
    broken("Let's Encrypt pair");
  }
}

// The plan of one site body, and the file it renders.
void checkPlan(const SiteRequest& request) {
  const SitePlan plan = planSite(request);
  checkDomainList(plan.certificateNames);
  const bool named = !trimSpace(request.appID).empty() &&
                     !normalizedDomains(request.domain, request.domains).empty() &&
                     !trimSpace(request.upstreamHost).empty() && request.upstreamPort > 0;
  if (named != plan.file.has_value()) broken("plan decision");
  const Result<SiteFile> file = planSiteFile(request);
  if (named && file.has_value() != plan.file->has_value()) broken("plan file");
  if (!file) return;
  const std::vector<std::string>& server = file->serverNames;
  checkDomainList(server);
  if (server.empty()) broken("plan without server names");
  const std::vector<std::string>& certificate = plan.certificateNames;
  if (certificate.size() < server.size() || certificate.size() > server.size() + 1 ||
      !std::equal(server.begin(), server.end(), certificate.begin()) ||
      (certificate.size() > server.size() && !certificate.back().starts_with("www"))) {
    broken("certificate names are the server names and a www name");
  }
  if (trimSpace(file->appID).empty()) broken("blank app id");
  if (file->upstream.host.empty() || trimSpace(file->upstream.host) != file->upstream.host ||
      !isUpstreamHost(file->upstream.host)) {
    broken("upstream host");
  }
  checkUpstreamHost(file->upstream.host);
  if (file->upstream.port < 1) broken("upstream port");
  const std::string text = renderSevloSiteConfig(*file, std::nullopt);
  // Every line a directive or a brace: no value opened a block or ended one early.
  if (std::count(text.begin(), text.end(), '{') != 2 ||
      std::count(text.begin(), text.end(), '}') != 2 ||
      std::count(text.begin(), text.end(), ';') != 10) {
    broken("rendered site shape");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CertDirs dirs;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const SiteRequest request = decodeSiteRequest(text);
  checkDomainList(siteNames(request).certificate);
  checkPlan(request);

  std::vector<std::string> lines;
  for (std::size_t at = 0;;) {
    const std::size_t nl = text.find('\n', at);
    lines.emplace_back(text.substr(at, nl == std::string_view::npos ? nl : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  checkDomainList(normalizedDomains(lines.front(), lines));

  const NodeSettings cfg{.configDir = lines.front()};
  const std::string dir = pathClean(cfg.configDir);
  for (const std::string& line : lines) {
    checkSafePath(line);
    checkUpstreamHost(line);
    const std::string path = configPath(cfg, line);
    if (pathDir(path) != dir || baseName(path) != safePath(line) + ".conf") {
      broken("configPath outside the site directory");
    }
    checkCertificatePaths(dirs, normalizeDomain(line));
  }
  return 0;
}
