#include "site/render.h"

#include <cstdint>

#include "core/unicode.h"

namespace ingress {
namespace {

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out.push_back(' ');
    out.append(name);
  }
  return out;
}

}  // namespace

Result<std::string> renderSevloSiteConfig(Host& host, const SiteRequest& site,
                                          std::string_view liveDir) {
  const std::int64_t port = site.upstreamPort;
  const std::vector<std::string> domains = normalizedDomains(site.domain, site.domains);
  if (domains.empty()) return fail("configure_ingress requires at least one domain");
  const std::string_view address = trimSpace(site.upstreamHost);
  // Nothing that could end a directive or open a block, and nothing the web server would
  // refuse to resolve as an address or a host name.
  if (!isUpstreamHost(address)) return fail("configure_ingress requires compute_private_ip");
  // No TCP port lies above 65535, and one such upstream would make the web server refuse its
  // whole configuration at the next restart.
  if (port < 1 || port > 65535) {
    return fail("configure_ingress requires local_port from compute deployment");
  }

  const CertificatePaths cert = certificatePaths(host, domains.front(), liveDir);
  const bool hasCertificate = host.fileExists(cert.cert) && host.fileExists(cert.key);
  const std::string names = joinNames(domains);
  const std::string upstream = "http://" + std::string(address) + ":" + std::to_string(port);

  std::string b;
  b.append("server {\n    listen 80;\n    server_name ").append(names).append(";\n");
  if (!hasCertificate) {
    writeProxyLocation(b, upstream);
    b.append("}\n");
    return b;
  }
  b.append("    return 301 https://$host$request_uri;\n");
  b.append("}\n");
  b.append("\nserver {\n  listen 443 ssl http2;\n  server_name ").append(names).append(";\n");
  b.append("  ssl_certificate ").append(cert.cert).append(";\n");
  b.append("  ssl_certificate_key ").append(cert.key).append(";\n");
  writeSecurityHeaders(b);
  b.append("  gzip on;\n");
  writeProxyLocation(b, upstream);
  b.append("}\n");
  return b;
}

void writeSecurityHeaders(std::string& builder) {
  builder.append(
      "  default_security_headers off;\n"
      "  add_header Content-Security-Policy \"default-src 'self'; script-src 'self' "
      "'unsafe-inline' 'unsafe-eval' blob:; style-src 'self' 'unsafe-inline'; img-src 'self' "
      "data: blob: https:; font-src 'self' data: https:; connect-src 'self' https: wss:; "
      "media-src 'self' data: blob: https:; object-src 'none'; base-uri 'self'; "
      "frame-ancestors 'none'; form-action 'self' https:; worker-src 'self' blob:;\";\n"
      "  add_header X-Content-Type-Options nosniff;\n"
      "  add_header Referrer-Policy strict-origin-when-cross-origin;\n"
      "  add_header X-Frame-Options DENY;\n");
}

void writeProxyLocation(std::string& builder, std::string_view upstream) {
  builder.append("  location ^~ / {\n    proxy_pass ").append(upstream).append(";\n");
  builder.append(
      "    proxy_http_version 1.1;\n"
      "    proxy_set_header Host $host;\n"
      "    proxy_set_header X-Forwarded-Proto $scheme;\n"
      "    proxy_set_header X-Forwarded-Host $host;\n"
      "    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
      "    proxy_set_header Upgrade $http_upgrade;\n"
      "    proxy_set_header Connection \"upgrade\";\n"
      "  }\n");
}

}  // namespace ingress
