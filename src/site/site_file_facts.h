// What the daemon reads back from a site file: its first server name and the certificate and
// key that the web server loads for it (the metrics show them; the renewal watch watches them).
#pragma once

#include <string>
#include <string_view>

namespace ingress {

// A site file's name is its app's (safePath) and this suffix.
inline constexpr std::string_view kSiteFileSuffix = ".conf";

// Whether `fileName`, a name in the site folder, is a site file: the suffix after at least one
// character, and not hidden (a temporary file of an atomic write is hidden).
bool isSiteFileName(std::string_view fileName);
// The app a site file's name stands for: the name without the suffix.
std::string_view siteFileApp(std::string_view fileName);

struct SiteFileFacts {
  std::string firstDomain;      // the first name of the first server_name directive, or ""
  std::string certificatePath;  // the first ssl_certificate directive's value, or "" (plain HTTP)
  std::string keyPath;          // the first ssl_certificate_key directive's value, or ""
};

// Reads `text` as the renderer writes it (one directive per line, "name value...;"); lines of
// other shapes are skipped, so an operator's edits never fail the reading.
SiteFileFacts readSiteFileFacts(std::string_view text);

}  // namespace ingress
