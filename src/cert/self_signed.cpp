#include "cert/self_signed.h"

#include <optional>
#include <string_view>

#include "cert/pair_check.h"
#include "cert/pair_placement.h"
#include "core/keyed_mutex.h"
#include "core/leftovers.h"
#include "core/log.h"
#include "core/log_text.h"
#include "core/paths.h"
#include "site/certificate_files.h"

namespace ingress {
namespace {

constexpr std::string_view kConfigHead =
    "[req]\n"
    "default_bits = 2048\n"
    "prompt = no\n"
    "distinguished_name = dn\n"
    "x509_extensions = v3_req\n"
    "[dn]\n";
constexpr std::string_view kConfigAltNames =
    "[v3_req]\n"
    "subjectAltName = @alt_names\n"
    "[alt_names]\n";

// One lock per certificate file base (directory and name), shared by every request.
KeyedMutex& certificateNameLocks() {
  static KeyedMutex locks;
  return locks;
}

// The longest common name a certificate subject can hold (X.520's upper bound, which
// openssl enforces).
constexpr std::size_t kMaxCommonName = 64;

// The subject's lines of the configuration for a certificate whose first name is `name`.
std::string subjectLines(std::string_view name) {
  if (name.size() <= kMaxCommonName) return "CN = " + std::string(name) + "\n";
  // Too long for a common name: the name as domain components instead, the top-level label
  // first (each label of a DNS name fits: at most 63 bytes). "<n>." keeps the keys apart.
  std::string lines;
  int n = 0;
  while (!name.empty()) {
    const std::size_t dot = name.rfind('.');
    const std::string_view label = dot == std::string_view::npos ? name : name.substr(dot + 1);
    lines += std::to_string(n++) + ".DC = " + std::string(label) + "\n";
    name = dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
  }
  return lines;
}

// Where openssl writes a new key and certificate: a private folder inside the certificate
// folder, so that the renames into place stay on one file system.
constexpr std::string_view kWorkDirPrefix = kSelfSignedWorkPrefix;

std::string leafOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Checks what openssl made (it exits 0 beside an empty file on a full disk), sets the modes
// (failures ignored) and syncs both halves before anything is placed.
Status checkNewFiles(Host& host, const std::string& newKey, const std::string& newCert,
                     const std::vector<std::string>& names) {
  const Result<std::string> cert = host.readFile(newCert);
  if (!cert) return fail(cert.error());
  const Result<std::string> key = host.readFile(newKey);
  if (!key) return fail(key.error());
  if (Status checked = checkNewPair(*cert, *key, names); !checked) {
    return fail(Error::wrap("openssl exited 0, but ", checked.error()));
  }
  (void)host.changeMode(newKey, 0600);
  (void)host.changeMode(newCert, 0644);
  if (Status synced = host.syncFile(newKey); !synced) return synced;
  return host.syncFile(newCert);
}

}  // namespace

std::string selfSignedOpenSSLConfig(const std::vector<std::string>& names) {
  std::string text(kConfigHead);
  text += subjectLines(names.empty() ? std::string_view() : std::string_view(names.front()));
  text += kConfigAltNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += "DNS." + std::to_string(i + 1) + " = " + names[i] + "\n";
  }
  return text;
}

Timestamp selfSignedValidUntil(const Timestamp& now) {
  Timestamp utc = now;
  utc.offset = 0;
  return addCalendarYears(utc, 1);
}

Result<Timestamp> generateSelfSignedCertificate(const NodeSettings& cfg, Host& host,
                                                const std::vector<std::string>& names) {
  if (names.empty()) return fail("self-signed certificate requires at least one domain");

  if (Status made = host.makeDirectories(cfg.certDir, kDirMode); !made) {
    return fail(Error::wrap("create self-signed cert directory failed: ", made.error()));
  }
  const SelfSignedFiles files = selfSignedFiles(cfg.certDir, names.front());

  // Concurrent runs for one name would otherwise interleave openssl's key and certificate
  // writes and could leave a key that does not match its certificate.
  const KeyedMutex::Guard guard = certificateNameLocks().lock(pathJoin(cfg.certDir, files.base));

  // Every file is made under a fresh name and renamed into place, so a link planted at one of
  // the three names is replaced, never written through.
  if (Status written = host.replaceFile(files.config, selfSignedOpenSSLConfig(names), kFileMode,
                                        PriorMode::kKeep);
      !written) {
    return fail(Error::wrap("write self-signed openssl config failed: ", written.error()));
  }
  const Result<std::string> work = host.makePrivateDirectory(cfg.certDir, kWorkDirPrefix);
  if (!work) return fail(Error::wrap("generate self-signed certificate failed: ", work.error()));
  const PairPlacement placement{.work = *work,
                                .dir = cfg.certDir,
                                .keyName = leafOf(files.key),
                                .certName = leafOf(files.cert)};
  const std::string newKey = pathJoin(*work, placement.keyName);
  const std::string newCert = pathJoin(*work, placement.certName);
  // openssl ends with the daemon: left running, it would write a key no one moves or removes.
  Status generated = host.runProgram("openssl",
                                     {"req", "-x509", "-nodes", "-newkey", "rsa:2048", "-days",
                                      std::to_string(kSelfSignedValidDays), "-keyout", newKey,
                                      "-out", newCert, "-config", files.config},
                                     ChildLifetime::kEndsWithDaemon)
                         .status;
  if (generated) generated = checkNewFiles(host, newKey, newCert, names);
  PlacedPair placed{.status = std::move(generated)};
  if (placed.status) placed = placeNewPair(host, placement);
  if (!placed.settled) {
    logPrint("the self-signed pair " + escapeControlBytes(files.key) + " and " +
                 escapeControlBytes(files.cert) + " is settled at the next start, from " +
                 escapeControlBytes(*work),
             LogPriority::kFailure);
  } else if (Status removed = host.removeTree(*work); !removed) {
    logPrint("could not remove private openssl folder " + escapeControlBytes(*work) + ": " +
                 removed.error().message() + "; the next start removes it",
             LogPriority::kFailure);
  }
  if (!placed.status) {
    return fail(Error::wrap("generate self-signed certificate failed: ", placed.status.error()));
  }
  return selfSignedValidUntil(host.clock().now());
}

void removeSelfSignedLeftovers(const NodeSettings& cfg, Host& host) {
  removeLeftovers(
      host, cfg.certDir,
      {{.what = "private openssl folder",
        .directory = true,
        .matches =
            [](std::string_view name) { return isPrivateDirectoryName(name, kWorkDirPrefix); },
        .settle =
            [&](const std::string& work) { return settlePairPlacement(host, work, cfg.certDir); }},
       {.what = "temporary openssl configuration",
        .directory = false,
        .matches = isTemporaryFileName}});
}

}  // namespace ingress
