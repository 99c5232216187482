// Self-signed certificates for a site: the openssl request configuration, and the openssl run
// that makes a new key and certificate for the self-signed certificate directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/host.h"
#include "core/timestamp.h"

namespace ingress {

// The span openssl is asked to make a self-signed certificate valid for.
inline constexpr int kSelfSignedValidDays = 365;

// The name of openssl's private work folder in the certificate folder: this and twenty letters
// or digits.
inline constexpr std::string_view kSelfSignedWorkPrefix = ".tamrel-openssl-";

// The openssl request configuration for `names` (a normalised, non-empty domain list): the
// first name as the subject, then every name as a DNS subject alternative name in list order
// ("DNS.1 = ...", "DNS.2 = ..."). The subject is the common name "CN = <first name>" when the
// name fits one (64 bytes), else the name's labels as domain components, the top-level one
// first ("0.DC = test", "1.DC = example", ...): clients match the alternative names, and the
// subject still names the certificate's first name. Every line ends with "\n"; there are no
// blank lines.
std::string selfSignedOpenSSLConfig(const std::vector<std::string>& names);

// The time the daemon reports a certificate made at `now` valid until: `now` in UTC plus one
// calendar year (29 February rolls forward to 1 March).
Timestamp selfSignedValidUntil(const Timestamp& now);

// Makes a self-signed certificate for `names` (a domain list, already normalised: the first
// name is the common name and names the files, selfSignedFiles) in cfg.certDir on `host`:
// replaces <base>.openssl.cnf (0640, or the mode of the file it replaces), runs "openssl req
// -x509 ..." (ended with the daemon, should the daemon end first) which writes a new key and
// certificate into a private folder (0700) inside cfg.certDir, checks them (both whole PEM, the
// key the certificate's, the certificate's DNS names `names`), sets them to 0600 and 0644 there
// (failures ignored), syncs them and puts them in place as <base>.key and <base>.crt
// (placeNewPair: whatever ends the run, the key in place belongs to the certificate beside it).
// No file is written through a link: a link at any of the three names is replaced. A failed
// run leaves the previous key and certificate as they were (the new configuration stays) and
// removes the private folder. Runs for one base name never overlap.
//
// Returns selfSignedValidUntil(host.clock().now()) taken after openssl has finished. Errors:
// "self-signed certificate requires at least one domain" (nothing touched),
// "create self-signed cert directory failed: <cause>",
// "write self-signed openssl config failed: <cause>",
// "generate self-signed certificate failed: <cause>": openssl missing or not exiting 0 (its
// output has been logged), or "openssl exited 0, but <what checkNewPair found>", or a failed
// read, sync or placement step.
Result<Timestamp> generateSelfSignedCertificate(const NodeSettings& cfg, Host& host,
                                                const std::vector<std::string>& names);

// Settles and removes what runs of an earlier daemon left in cfg.certDir when it ended during a
// run: private openssl folders (".tamrel-openssl-" and twenty letters or digits; they may hold a
// private key), a placement they record finished or undone first (settlePairPlacement), and
// temporary files (isTemporaryFileName), logging each (core/leftovers). For start-up.
void removeSelfSignedLeftovers(const NodeSettings& cfg, Host& host);

}  // namespace ingress
