#include "cert/self_signed.h"

#include <optional>
#include <string_view>

#include "core/files.h"
#include "core/keyed_mutex.h"
#include "core/leftovers.h"
#include "site/names.h"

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

constexpr std::string_view kConfigSuffix = ".openssl.cnf";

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

// Where openssl writes a new key and certificate: a private directory inside the certificate
// directory, so that the renames into place stay on one file system.
constexpr std::string_view kWorkDirPrefix = ".self-signed-";

// Sets the new pair's modes and renames key and certificate into place.
Status placePair(Host& host, const std::string& newKey, const std::string& keyPath,
                 const std::string& newCert, const std::string& certPath) {
  // Failures ignored: openssl has just made both files in the daemon's own private folder,
  // where a mode change has no cause to fail, and the pair is placed either way.
  (void)host.changeMode(newKey, 0600);
  (void)host.changeMode(newCert, 0644);
  // A directory at the second name would stop the pair half-way: rename(2) refuses a
  // directory target, so try that one first and leave the old pair whole.
  if (host.isDirectory(certPath)) return host.renameFile(newCert, certPath);
  if (Status moved = host.renameFile(newKey, keyPath); !moved) return moved;
  return host.renameFile(newCert, certPath);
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
  const std::string base = safePath(names.front());
  const std::string certPath = pathJoin(cfg.certDir, base + ".crt");
  const std::string keyPath = pathJoin(cfg.certDir, base + ".key");
  const std::string confPath = pathJoin(cfg.certDir, base + std::string(kConfigSuffix));

  // Concurrent runs for one name would otherwise interleave openssl's key and certificate
  // writes and could leave a key that does not match its certificate.
  const KeyedMutex::Guard guard = certificateNameLocks().lock(pathJoin(cfg.certDir, base));

  // Every file is made under a fresh name and renamed into place, so a link planted at one of
  // the three names is replaced, never written through.
  if (Status written =
          host.replaceFile(confPath, selfSignedOpenSSLConfig(names), kFileMode, PriorMode::kKeep);
      !written) {
    return fail(Error::wrap("write self-signed openssl config failed: ", written.error()));
  }
  const Result<std::string> work = host.makePrivateDirectory(cfg.certDir, kWorkDirPrefix);
  if (!work) return fail(Error::wrap("generate self-signed certificate failed: ", work.error()));
  const std::string newKey = pathJoin(*work, base + ".key");
  const std::string newCert = pathJoin(*work, base + ".crt");
  // openssl ends with the daemon: left running, it would write a key no one moves or removes.
  Status generated = host.run("openssl",
                              {"req", "-x509", "-nodes", "-newkey", "rsa:2048", "-days",
                               std::to_string(kSelfSignedValidDays), "-keyout", newKey, "-out",
                               newCert, "-config", confPath},
                              ChildLifetime::kEndsWithDaemon);
  if (generated) generated = placePair(host, newKey, keyPath, newCert, certPath);
  // The outcome is the certificate's: a private folder left here is removed at the next start
  // (removeSelfSignedLeftovers).
  (void)host.removeTree(*work);
  if (!generated) {
    return fail(Error::wrap("generate self-signed certificate failed: ", generated.error()));
  }
  return selfSignedValidUntil(host.clock().now());
}

void removeSelfSignedLeftovers(const NodeSettings& cfg) {
  removeLeftovers(
      cfg.certDir,
      {{.what = "private openssl folder",
        .directory = true,
        .matches =
            [](std::string_view name) { return isPrivateDirectoryName(name, kWorkDirPrefix); }},
       {.what = "temporary openssl configuration",
        .directory = false,
        .matches = [](std::string_view name) {
          const std::optional<std::string_view> file = temporaryFileFor(name);
          return file && file->ends_with(kConfigSuffix);
        }}});
}

}  // namespace ingress
