// The three certificate routes of the node API. Each answers with the response envelope and
// HTTP status 200, and ends (once past its certificate step) by putting the site into force
// through the restart gate (syncSevloSite, or WebServer::applyAfterChanges). All three decode the
// body once (decodeSiteRequest) and run host programs on the host given: register them as blocking.
#pragma once

#include "api/http.h"
#include "cert/upgrade_book.h"
#include "core/config.h"
#include "core/host.h"
#include "site/web_server.h"

namespace ingress {

// /v1/ssl/configure: planSite of the body, configureSSL for its certificate names, then
// syncSevloSite: the site re-rendered when the body names the application, a domain,
// compute_private_ip and a positive local_port, else only a restart.
// "SSL configured" with the result map as data; a configureSSL failure
// answers "failed" with data null, a sync failure "failed" with the map.
// With `upgrades` (CERTBOT_UPGRADE_FALLBACK on), obtainCertificate with it, and the outcome is
// told to the book (siteConfigured): a site that ended on the fallback with its file written is
// recorded, any other configure of the app drops its record.
void handleSSLConfigure(const NodeSettings& cfg, Host& host, WebServer& web, const Request& r,
                        Response& w, UpgradeBook* upgrades = nullptr);

// /v1/ssl/renew-self-signed: a new self-signed certificate for the body's domains, then a
// restart. "self-signed certificate regenerated" with {certificate_until, ssl_managed_by,
// valid_days: 365}; no domain: "self-signed renewal requires at least one domain" with error
// {code: "missing_domain"} and no restart.
void handleRenewSelfSigned(const NodeSettings& cfg, Host& host, WebServer& web, const Request& r,
                           Response& w);

// /v1/ssl/remove-letsencrypt: a self-signed certificate when the body names domains (its
// failure is dropped: data then lacks certificate_until), then a restart. Deletes nothing.
// "Let's Encrypt renewal config removed and self-signed fallback enabled" with
// {ssl_managed_by[, certificate_until]}. With `upgrades`, the records sharing a name with the
// body's domains are dropped first.
void handleRemoveLetsEncrypt(const NodeSettings& cfg, Host& host, WebServer& web, const Request& r,
                             Response& w, UpgradeBook* upgrades = nullptr);

}  // namespace ingress
