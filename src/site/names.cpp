/*
 * Turns the names in a site request into domain lists, checks upstream hosts and makes file-name
 * components. Both list builders feed their names through a DomainList, which normalises each one
 * before testing it and looking for repeats, so spellings that differ in case or outer dots count
 * once. siteNames copies the list for the server names before offering the www name, and that
 * order alone keeps an added www name out of them.
 */
#include "site/names.h"

#include <unordered_set>

#include "core/paths.h"
#include "core/unicode.h"
#include "site/site_file_facts.h"

namespace ingress {
namespace {

constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool isLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!isLabelChar(c)) return false;
  }
  return true;
}

// The parts of `name` between dots, empty ones included.
std::vector<std::string_view> splitDots(std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t dot = name.find('.', at);
    // The last part may be empty: "a." gives "a" and "", which makes both callers refuse the name.
    // The parts are views into `name` and must not outlive it.
    if (dot == std::string_view::npos) {
      parts.push_back(name.substr(at));
      return parts;
    }
    parts.push_back(name.substr(at, dot - at));
    at = dot + 1;
  }
}

// Four parts of 0 to 255, leading zeros allowed, as the web server reads an address.
bool isDottedQuad(std::string_view address) {
  const std::vector<std::string_view> parts = splitDots(address);
  if (parts.size() != 4) return false;
  for (std::string_view part : parts) {
    if (part.empty()) return false;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Tested after every digit, so `value` never passes 2559 and a long run of digits cannot
      // wrap round to a small number.
      if (value > 255) return false;
    }
  }
  return true;
}

// An ordered domain list being built: each offered name is normalised and kept only once.
class DomainList {
 public:
  void offer(std::string_view value) {
    std::string name = normalizeDomain(value);
    // Only valid names reach the set. It takes a copy, because `name` is moved into the list
    // afterwards.
    if (!isDNSName(name, true) || !seen_.insert(name).second) return;
    list_.push_back(std::move(name));
  }
  const std::vector<std::string>& names() const { return list_; }
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> list_;
};

}  // namespace

bool isDNSName(std::string_view name, bool allowWildcard) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  // The length was checked with "*." still in place, so the wildcard counts towards the 253. A
  // bare "*" is not stripped and fails as a label; "*." leaves one empty label, which fails too.
  if (allowWildcard && name.starts_with("*.")) name.remove_prefix(2);
  for (std::string_view label : splitDots(name)) {
    if (!isLabel(label)) return false;
  }
  return true;
}

bool isUpstreamHost(std::string_view address) {
  if (!address.empty() && address.find_first_not_of("0123456789.") == std::string_view::npos) {
    return isDottedQuad(address);
  }
  return isDNSName(address, false);
}

std::string normalizeDomain(std::string_view name) {
  // Blanks go before dots, and only once: "a.com ." becomes "a.com " and isDNSName then refuses
  // it.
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

SiteNames siteNames(const SiteRequest& site) {
  const std::string& domain = site.domain;
  DomainList list;
  list.offer(domain);
  for (const std::string& name : site.domains) list.offer(name);
  SiteNames names;
  names.server = list.names();
  // The raw value decides, so "WWW.example.com" still gets a lower-case www name of its own.
  if (site.includeWww && !domain.empty() && !domain.starts_with("www.")) {
    list.offer("www." + domain);
  }
  names.certificate = list.take();
  return names;
}

std::string joinNames(const std::vector<std::string>& names, char separator) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out.push_back(separator);
    out.append(name);
  }
  return out;
}

std::string safePath(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Both dots are skipped, one here and one by the loop. A dot is kept only when no dot follows
    // it, so the result never holds "..": "..." gives ".".
    if (value.compare(i, 2, "..") == 0) {
      ++i;
      continue;
    }
    const char c = value[i];
    out.push_back(c == '/' || c == '\\' ? '_' : c);
  }
  return out.empty() ? "unknown" : out;
}

std::string configPath(const NodeSettings& cfg, std::string_view appID) {
  return pathJoin(cfg.configDir, safePath(appID) + std::string(kSiteFileSuffix));
}

}  // namespace ingress
