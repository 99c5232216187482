/*
 * Writes numbered server configurations whose contents follow from the index alone, and stops at
 * the first file that cannot be written, leaving the earlier ones in place.
 */
#include "seed_sites.h"

#include <cstdio>

#include "core/files.h"

namespace ingress::bench {

Status seedSiteFiles(const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "bench-site-%06d", i);
    const std::string host = std::string(name) + ".example.com";
    // Index 499 gives 499 / 250 = 1 and 499 % 250 + 1 = 250, hence 10.0.1.250. Addresses repeat
    // after 62500 sites.
    const std::string upstream =
        "10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1) + ":8080";
    const std::string text = "server {\n    listen 80;\n    server_name " + host + " www." + host +
                             ";\n  location ^~ / {\n    proxy_pass http://" + upstream +
                             ";\n    proxy_http_version 1.1;\n    proxy_set_header Host $host;\n"
                             "  }\n}\n";
    if (Status written = replaceFile(pathJoin(dir, std::string(name) + ".conf"), text); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace ingress::bench
