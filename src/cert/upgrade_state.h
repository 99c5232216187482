// What the daemon keeps of the sites left on the self-signed fallback because certbot failed,
// and of each name's recent certbot failures, across restarts: the records and their state
// file, {"names": {...}, "sites": {...}}, in the state folder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cert/upgrade_policy.h"
#include "core/error.h"
#include "site/site_request.h"

namespace ingress {

// The state file in `stateDir`.
std::string upgradeStatePath(std::string_view stateDir);

// One site waiting to move from its self-signed fallback to Let's Encrypt.
struct UpgradeRecord {
  // The configure body's site as decoded (force_self_signed false): planSite gives its plan,
  // names and site file, again.
  SiteRequest site;
  // SHA-256 (lower-case hex) of the site file the daemon wrote for it last (siteFileDigest).
  std::string siteFileDigest;
  // Why it is on the fallback: the last failure.
  std::string failure;
  // When it first fell back; kept when the panel configures it again and it falls back again.
  UpgradeTime waitingSince;
  // When this record began (the panel's last configure of the site): its attempts stop
  // kUpgradeGivesUpAfter later.
  UpgradeTime recordedAt;
  // Failed certbot runs for it since recordedAt (the panel's own included).
  std::int64_t certbotFailures = 0;
  // certbot runs for it no earlier than this (its back-off, its names' budget or rate limit).
  UpgradeTime certbotNotBefore;
  // Why it is no longer attempted (kept for the panel's next configure); "" while it is.
  std::string stopped;

  friend bool operator==(const UpgradeRecord&, const UpgradeRecord&) = default;
};

// One name's recent dealings with the certificate authority.
struct NameFailures {
  std::vector<UpgradeTime> failures;        // failed certbot runs within the last kFailureWindow
  std::optional<UpgradeTime> limitedUntil;  // the end of a rate limit the authority set

  friend bool operator==(const NameFailures&, const NameFailures&) = default;
};

struct UpgradeState {
  std::map<std::string, UpgradeRecord, std::less<>> sites;  // by app_id
  std::map<std::string, NameFailures, std::less<>> names;   // by name

  friend bool operator==(const UpgradeState&, const UpgradeState&) = default;
};

struct DecodedUpgradeState {
  UpgradeState state;
  // Set when the text was not decoded in full: not well-formed JSON, not of the file's shape,
  // or a record or name that is not whole (state then holds what came before it, in document
  // order).
  std::optional<Error> stopped;
};

// Decodes a state file's text. A record must be whole: its site a planSite plan that renders
// and writes a site file, filed under its own app_id, with a 64-digit digest and every time
// stamp an RFC 3339 string.
DecodedUpgradeState decodeUpgradeState(std::string_view text);

// The state file's text: two-space indentation, names and app ids in ascending byte order,
// time stamps in UTC with whole seconds, no final newline.
std::string encodeUpgradeState(const UpgradeState& state);

// SHA-256 of `text`, 64 lower-case hex digits.
std::string siteFileDigest(std::string_view text);

}  // namespace ingress
