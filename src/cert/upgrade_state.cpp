/*
 * Turns the upgrade state into JSON text and back. Encoding walks the two maps and writes names,
 * then sites; decoding reads the parts in that same order, hands each member to readName or
 * readRecord, and stores it only once it has been read whole. The first error ends the decoding,
 * and the caller gets the entries stored so far together with the reason. A key written on one
 * side has to be read under the same spelling on the other.
 */
#include "cert/upgrade_state.h"

#include "core/digest.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "core/paths.h"
#include "core/timestamp.h"
#include "site/site_plan.h"

namespace ingress {
namespace {

constexpr std::size_t kDigestDigits = 64;

std::string timeText(UpgradeTime t) {
  return formatRFC3339(Timestamp{.seconds = t.time_since_epoch().count()});
}

// A missing member arrives here as a null pointer and fails like one of the wrong type, so a
// caller for whom the member is optional has to test for it first, as readName does.
Result<UpgradeTime> timeOf(const json::Value* v, std::string_view name) {
  if (v == nullptr || !v->isString()) {
    return fail("\"" + std::string(name) + "\": time stamp is not a JSON string");
  }
  auto t = parseRFC3339(v->asString());
  if (!t) return fail(Error::wrap("\"" + std::string(name) + "\": ", t.error()));
  return UpgradeTime(std::chrono::seconds(t->seconds));
}

// Capital hex digits are refused: the upgrader compares digests as plain strings, so one spelled
// in capitals would never equal a fresh siteFileDigest.
bool isDigest(std::string_view text) {
  return text.size() == kDigestDigits &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<UpgradeRecord> readRecord(std::string_view appID, const json::Value& value) {
  json::Fields f(value, "site record");
  const json::Value* site = f.find("site");
  if (site == nullptr || !site->isObject()) return fail("\"site\" is not an object");
  UpgradeRecord r;
  r.site = decodeSiteRequestValue(*site);
  // The plan is worked out again from the stored request instead of being saved. The upgrader
  // later dereferences plan_.file twice with no test of its own, so a record whose plan has no
  // usable file must not get past this check; a local_port of 0 is one that fails here.
  const SitePlan plan = planSite(r.site);
  if (r.site.appID != appID || !plan.file || !*plan.file) {
    return fail("\"site\" does not name the site file of \"" + std::string(appID) + "\"");
  }
  r.siteFileDigest = f.string("site_file_sha256");
  if (!isDigest(r.siteFileDigest)) return fail("\"site_file_sha256\" is not a SHA-256 digest");
  r.failure = f.string("failure");
  r.stopped = f.string("stopped");
  r.certbotFailures = f.integer("certbot_failures");
  // upgradePause gives no pause for counts of zero or less, so a stored -2 would become -1 at the
  // next failure and skip the back-off.
  if (r.certbotFailures < 0) return fail("\"certbot_failures\" is negative");
  // All three times are required; the first one in this order that is missing or malformed is the
  // one reported.
  for (auto [name, into] :
       {std::pair{"waiting_since", &r.waitingSince}, std::pair{"recorded_at", &r.recordedAt},
        std::pair{"certbot_not_before", &r.certbotNotBefore}}) {
    auto t = timeOf(f.find(name), name);
    if (!t) return fail(t.error());
    *into = *t;
  }
  // The string and integer reads above return plain values and leave their errors in `f`, so this
  // test has to stay after the last of them.
  if (f.error()) return fail(*f.error());
  return r;
}

Result<NameFailures> readName(const json::Value& value) {
  json::Fields f(value, "name");
  NameFailures n;
  const json::Value* failures = f.find("failures");
  // Both members are optional: without "failures" the list stays empty, and without
  // "limited_until" no limit is set.
  if (failures != nullptr) {
    if (!failures->isArray()) return fail("\"failures\" is not an array");
    for (const json::Value& v : failures->asArray()) {
      auto t = timeOf(&v, "failures");
      if (!t) return fail(t.error());
      n.failures.push_back(*t);
    }
  }
  if (const json::Value* until = f.find("limited_until")) {
    auto t = timeOf(until, "limited_until");
    if (!t) return fail(t.error());
    n.limitedUntil = *t;
  }
  return n;
}

// The order of these calls is the order of the keys in the file, which the test compares as text;
// readRecord looks keys up by name and does not depend on it.
void writeRecord(json::Writer& out, const UpgradeRecord& r) {
  out.beginObject();
  out.key("site");
  out.object(siteRequestObject(r.site));
  out.key("site_file_sha256");
  out.string(r.siteFileDigest);
  out.key("failure");
  out.string(r.failure);
  out.key("waiting_since");
  out.string(timeText(r.waitingSince));
  out.key("recorded_at");
  out.string(timeText(r.recordedAt));
  out.key("certbot_failures");
  out.integer(r.certbotFailures);
  out.key("certbot_not_before");
  out.string(timeText(r.certbotNotBefore));
  out.key("stopped");
  out.string(r.stopped);
  out.endObject();
}

void writeName(json::Writer& out, const NameFailures& n) {
  out.beginObject();
  out.key("failures");
  out.beginArray();
  for (UpgradeTime t : n.failures) out.string(timeText(t));
  out.endArray();
  // Left out when unset, since readName takes a missing key as no limit and would reject a value
  // that is not a time string.
  if (n.limitedUntil) {
    out.key("limited_until");
    out.string(timeText(*n.limitedUntil));
  }
  out.endObject();
}

}  // namespace

std::string upgradeStatePath(std::string_view stateDir) {
  return pathJoin(stateDir, "upgrades.json");
}

DecodedUpgradeState decodeUpgradeState(std::string_view text) {
  DecodedUpgradeState out;
  auto doc = json::parse(text);
  if (!doc) {
    out.stopped = doc.error();
    return out;
  }
  if (!doc->isObject()) {
    out.stopped = Error("the state file is not a JSON object");
    return out;
  }
  const json::Fields top(*doc, "state file");
  // Names come first wherever they stand in the text, so a damaged site still leaves every name's
  // failures and limits in place, while a damaged name means that no site is read.
  for (std::string_view part : {"names", "sites"}) {
    const json::Value* members = top.find(part);
    // A missing part counts as empty and is no error.
    if (members == nullptr) continue;
    if (!members->isObject()) {
      out.stopped = Error("\"" + std::string(part) + "\" is not an object");
      return out;
    }
    for (const auto& [key, value] : members->asObject().members()) {
      if (part == "names") {
        auto name = readName(value);
        if (!name) {
          out.stopped = Error::wrap("name \"" + key + "\": ", name.error());
          return out;
        }
        out.state.names[key] = std::move(*name);
        continue;
      }
      auto record = readRecord(key, value);
      if (!record) {
        out.stopped = Error::wrap("site \"" + key + "\": ", record.error());
        return out;
      }
      out.state.sites[key] = std::move(*record);
    }
  }
  return out;
}

std::string encodeUpgradeState(const UpgradeState& state) {
  json::Writer out(json::Layout::kIndented);
  out.beginObject();
  out.key("names");
  out.beginObject();
  // The maps iterate in ascending key order, so equal states give identical text whatever order
  // their entries were added in.
  for (const auto& [name, failures] : state.names) {
    out.key(name);
    writeName(out, failures);
  }
  out.endObject();
  out.key("sites");
  out.beginObject();
  for (const auto& [appID, record] : state.sites) {
    out.key(appID);
    writeRecord(out, record);
  }
  out.endObject();
  out.endObject();
  return out.take();
}

std::string siteFileDigest(std::string_view text) { return sha256Hex(text); }

}  // namespace ingress
