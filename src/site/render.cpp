/*
 * Builds one site's configuration text by appending to a single string. The certificate pair picks
 * the shape: without it the port-80 server proxies to the upstream itself; with it that server
 * only redirects, and the port-443 server carries the certificate, the headers and the proxy
 * block. Names, host and paths are inserted without quoting or escaping, so they must already be
 * valid when they arrive.
 */
#include "site/render.h"

#include "site/names.h"

namespace ingress {

std::string renderSevloSiteConfig(const SiteFile& site,
                                  const std::optional<CertificatePaths>& certificate) {
  const std::string names = joinNames(site.serverNames, ' ');
  const std::string upstream =
      "http://" + site.upstream.host + ":" + std::to_string(site.upstream.port);

  std::string b;
  b.append("server {\n    listen 80;\n    server_name ").append(names).append(";\n");
  // The server block is still open here: the location goes inside it and the brace closes it.
  if (!certificate) {
    writeProxyLocation(b, upstream);
    b.append("}\n");
    return b;
  }
  // The web server fills in these variables per request, so a visitor keeps the host name and path
  // they asked for.
  b.append("    return 301 https://$host$request_uri;\n");
  b.append("}\n");
  b.append("\nserver {\n  listen 443 ssl http2;\n  server_name ").append(names).append(";\n");
  b.append("  ssl_certificate ").append(certificate->cert).append(";\n");
  b.append("  ssl_certificate_key ").append(certificate->key).append(";\n");
  writeSecurityHeaders(b);
  b.append("  gzip on;\n");
  writeProxyLocation(b, upstream);
  b.append("}\n");
  return b;
}

void writeSecurityHeaders(std::string& builder) {
  // 'frame-ancestors' and X-Frame-Options both forbid framing, so a change to one needs the other.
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
  // Protocol upgrades such as WebSocket need HTTP/1.1 together with the Upgrade and Connection
  // headers below.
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
