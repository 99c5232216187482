// A real ACME server for end-to-end tests: Debian's pebble on loopback ports of its own, with
// challenge validation always succeeding, so that the real certbot driven by the daemon files a
// real certificate under /etc/letsencrypt. Also the clean-up of what certbot filed there.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e.h"

namespace ingress::test {

// The full path of `program` on PATH, or "" when it is not there.
std::string findOnPath(const std::string& program);

// What certbot files under this directory (it is certbot's default and where the daemon looks).
inline constexpr const char* kLetsEncryptDir = "/etc/letsencrypt";

// pebble's ports on 127.0.0.1.
struct PebblePorts {
  unsigned short acme = 0;
  unsigned short management = 0;
  unsigned short challenge = 0;  // HTTP challenges (never fetched: every challenge is valid)
  unsigned short tls = 0;        // TLS-ALPN challenges (never fetched)
};

// What pebble needs, written into `dir`: its configuration (pebble.json), its TLS certificate
// and key, and their CA (tls-ca.pem), which certbot must trust (REQUESTS_CA_BUNDLE).
// `dirAtPebble` is where pebble finds `dir` (another path inside a container).
void writePebbleFiles(const std::string& dir, const std::string& dirAtPebble,
                      const PebblePorts& ports);

// The environment pebble runs with here: every challenge valid at once, no refused nonces.
inline const Env kPebbleEnv{
    {"PEBBLE_VA_ALWAYS_VALID", "1"}, {"PEBBLE_VA_NOSLEEP", "1"}, {"PEBBLE_WFE_NONCEREJECT", "0"}};

// certbot's plugin arguments for issuing through pebble: the standalone authenticator on the
// challenge port (never asked for a challenge) and pebble's directory.
std::string pebbleCertbotArgs(const PebblePorts& ports);

struct PebbleOptions {
  // Where pebble looks names up ("127.53.0.1:53"); empty: the host's resolver.
  std::string dnsServer;
  // Every challenge valid at once (kPebbleEnv); otherwise pebble validates for real: it looks
  // the name up and fetches the HTTP challenge from that address at the challenge port.
  bool alwaysValid = true;
};

class Pebble {
 public:
  // Starts pebble and waits until its directory answers; ready() tells whether it did.
  explicit Pebble(const PebbleOptions& options = {});
  // Stops pebble and removes the ACME account certbot registered with it.
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  bool ready() const { return ready_; }
  // Why it is not ready (pebble missing, or its log).
  std::string failure() const;

  // The CA of pebble's own TLS certificate: certbot must trust it (REQUESTS_CA_BUNDLE).
  std::string tlsCAFile() const { return dir_ / "tls-ca.pem"; }
  // certbot's plugin arguments for issuing through this server (pebbleCertbotArgs).
  std::string certbotArgs() const { return pebbleCertbotArgs(ports_); }
  // The root of the chains it issues, fetched from its management interface ("" on failure).
  std::string rootPEM() const;

 private:
  TempDir dir_;
  PebblePorts ports_;
  std::unique_ptr<ChildProcess> proc_;
  bool ready_ = false;
  std::string missing_;
};

// pebble's challenge test server as the DNS server of a test: it answers A queries for the
// names the test points (nothing else resolves), at port 53 of a loopback address of its own.
class ChallengeDNS {
 public:
  // Starts it and waits until its management interface answers; ready() tells whether it did.
  ChallengeDNS();
  ~ChallengeDNS();
  ChallengeDNS(const ChallengeDNS&) = delete;
  ChallengeDNS& operator=(const ChallengeDNS&) = delete;

  bool ready() const { return ready_; }
  std::string failure() const;

  // The DNS server, "<address>:53", and a resolv.conf that names it.
  std::string server() const { return address_ + ":53"; }
  std::string resolvConf() const { return dir_ / "resolv.conf"; }

  // `name` resolves to `ipv4` alone from now on (true when the server took it).
  bool point(const std::string& name, const std::string& ipv4);

 private:
  TempDir dir_;
  std::string address_;
  unsigned short management_ = 0;
  std::unique_ptr<ChildProcess> proc_;
  bool ready_ = false;
  std::string missing_;
};

// The words that run a program in a mount namespace of its own in which /etc/resolv.conf is
// `resolvConf` (Daemon's launcher): every name it and its children look up goes to the
// resolver named there. Needs root.
std::vector<std::string> withResolvConf(const std::string& resolvConf);

// Removes what certbot filed for a certificate named `domain` under /etc/letsencrypt: its
// live, archive and renewal entries, and the copies of its key and request that certbot also
// keeps (matched by key, as their names are numbered); and the temporary log folders of runs
// for it that another certbot's lock refused.
void removeCertbotFiles(const std::string& domain);

// "<prefix>-<random hex>.example.test": a name no earlier run has filed a certificate for.
std::string uniqueTestDomain(const std::string& prefix);

// certbot's three folders (/etc/letsencrypt, /var/lib/letsencrypt, /var/log/letsencrypt) as
// folders of the test's own, in a mount namespace that programs enter through launcher(): what
// certbot files, logs and locks there is the test's alone (`certbot renew` renews only the
// test's certificates, and no other certbot on the host holds its locks), and it is gone with
// the object. Needs root.
class PrivateCertbotFolders {
 public:
  PrivateCertbotFolders();
  PrivateCertbotFolders(const PrivateCertbotFolders&) = delete;
  PrivateCertbotFolders& operator=(const PrivateCertbotFolders&) = delete;

  bool ready() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // The program and arguments that run a program inside: nsenter into the namespace.
  std::vector<std::string> launcher() const;
  // Where the test's /etc/letsencrypt lies on the host.
  std::string letsEncryptDir() const { return dir_ / "etc"; }
  // Runs a shell command line inside with `env` (added to this process's); its exit status
  // and its combined output.
  std::pair<int, std::string> run(const std::string& command, const Env& env = {}) const;
  // What certbot's timer runs, forced: every certificate in the folders renewed in one run,
  // whatever its age, from the authority whose TLS certificate `caBundle` holds. Its exit
  // status and its output, as run's.
  std::pair<int, std::string> renewAll(const std::string& caBundle) const;
  // The serial of the certificate certbot files for `domain` (live/<domain>/cert.pem), in hex
  // as openssl prints it.
  std::string certificateSerial(const std::string& domain) const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> holder_;
  std::string failure_;
};

}  // namespace ingress::test
