/*
 * Recognises site files by name and picks the first domain and the certificate paths out of their
 * text. The reader walks the text line by line and tries each line against the directives it still
 * lacks, so the first match wins. It knows nothing of blocks or of directives that span lines.
 */
#include "site/site_file_facts.h"

namespace ingress {

// ".conf" alone is refused, while "a.conf" passes.
bool isSiteFileName(std::string_view fileName) {
  return !fileName.starts_with('.') && fileName.size() > kSiteFileSuffix.size() &&
         fileName.ends_with(kSiteFileSuffix);
}

std::string_view siteFileApp(std::string_view fileName) {
  if (fileName.ends_with(kSiteFileSuffix)) fileName.remove_suffix(kSiteFileSuffix.size());
  return fileName;
}
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The arguments of directive `name` on `line` ("  name a b;"), without the ";"; nullopt-like
// empty view with found=false when the line holds another directive.
bool directiveArguments(std::string_view line, std::string_view name, std::string_view& args) {
  line = trimBlanks(line);
  // The blank after the name keeps "ssl_certificate" from matching an "ssl_certificate_key" line.
  if (!line.starts_with(name) || line.size() == name.size() || !isBlank(line[name.size()])) {
    return false;
  }
  line.remove_prefix(name.size());
  // Whatever follows the first ";" is dropped; without one, the rest of the line counts as
  // arguments.
  const std::size_t end = line.find(';');
  args = trimBlanks(end == std::string_view::npos ? line : line.substr(0, end));
  return true;
}

std::string_view firstWord(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && !isBlank(s[n])) ++n;
  return s.substr(0, n);
}

}  // namespace

SiteFileFacts readSiteFileFacts(std::string_view text) {
  SiteFileFacts facts;
  bool haveDomain = false;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    // Consumes the newline too, so an empty line still makes progress; a last line without one
    // empties the text.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    std::string_view args;
    // A flag rather than an empty test: a first server_name with no names still counts as the
    // first.
    if (!haveDomain && directiveArguments(line, "server_name", args)) {
      facts.firstDomain = firstWord(args);
      haveDomain = true;
    } else if (facts.certificatePath.empty() && directiveArguments(line, "ssl_certificate", args)) {
      facts.certificatePath = args;
    } else if (facts.keyPath.empty() && directiveArguments(line, "ssl_certificate_key", args)) {
      facts.keyPath = args;
    }
  }
  return facts;
}

}  // namespace ingress
