/*
 * Starts the outside services the certificate tests need, an ACME server and a DNS server, as
 * child processes, and keeps certbot's files apart from the host's or cleans them up. The
 * constructors don't throw when a program is missing or never comes up: they leave the object not
 * ready and failure() explains why. A readiness wait ends early if the child exits. The DNS server
 * answers for a name only after point(), so that call comes before any validation that looks the
 * name up.
 */
#include "support/acme.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "pki.h"
#include "support/metrics.h"

namespace ingress::test {
namespace {

namespace fs = std::filesystem;

// Shows only that the port accepts TCP: the probe closes at once, without a TLS handshake or a
// request.
bool listening(unsigned short port) {
  const int fd = connectTCP(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using ReqPtr = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;

// Gives null for text that holds no readable private key. The BIO reads the bytes of `pem` in
// place, so it is freed before the string can go away.
PkeyPtr readKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(bio);
  return key;
}

// True when the certificate request in `pem` is for `key`.
bool requestIsFor(const std::string& pem, EVP_PKEY* key) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  ReqPtr req(PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr), X509_REQ_free);
  BIO_free(bio);
  // The request's public key is borrowed from `req` and must not be freed. EVP_PKEY_eq is negative
  // for keys of different types, hence the comparison with 1.
  return req && EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), key) == 1;
}

}  // namespace

// The first match in PATH order wins, and "" means none. An empty entry stands for the current
// directory, as in a shell: "/usr/bin::/opt" tries /usr/bin, then ".", then /opt.
std::string findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// `dir` is where the files are written, `dirAtPebble` the same folder as the server sees it; the
// two differ when the server runs with another view of the file system. Paths go into the JSON
// unescaped, so they must hold no quote or backslash.
void writePebbleFiles(const std::string& dir, const std::string& dirAtPebble,
                      const PebblePorts& ports) {
  const auto ca = testpki::selfSigned({.commonName = "pebble test TLS CA", .isCA = true});
  const auto leaf = testpki::issue(
      ca, {.commonName = "localhost", .dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
  writeText(dir + "/tls-ca.pem", ca.certPEM);
  writeText(dir + "/tls-cert.pem", leaf.certPEM);
  writeText(dir + "/tls-key.pem", leaf.keyPEM, 0600);
  const std::string loopback = "127.0.0.1:";
  writeText(dir + "/pebble.json",
            R"({"pebble": {"listenAddress": ")" + loopback + std::to_string(ports.acme) +
                R"(", "managementListenAddress": ")" + loopback + std::to_string(ports.management) +
                R"(", "certificate": ")" + dirAtPebble + R"(/tls-cert.pem", "privateKey": ")" +
                dirAtPebble + R"(/tls-key.pem", "httpPort": )" + std::to_string(ports.challenge) +
                R"(, "tlsPort": )" + std::to_string(ports.tls) +
                R"(, "ocspResponderURL": "", "externalAccountBindingRequired": false}})");
}

std::string pebbleCertbotArgs(const PebblePorts& ports) {
  return "--standalone --http-01-address 127.0.0.1 --http-01-port " +
         std::to_string(ports.challenge) +
         " --server https://127.0.0.1:" + std::to_string(ports.acme) + "/dir";
}

Pebble::Pebble(const PebbleOptions& options) {
  const std::string pebble = findOnPath("pebble");
  if (pebble.empty()) {
    missing_ = "pebble is not installed (scripts/install-deps installs it)";
    return;
  }
  ports_ = {
      .acme = freePort(), .management = freePort(), .challenge = freePort(), .tls = freePort()};
  writePebbleFiles(dir_.path(), dir_.path(), ports_);
  Env env = currentEnv();
  // insert keeps keys that are already there, so a variable set in the caller's environment wins
  // over kPebbleEnv; the assignment below overrides both.
  env.insert(kPebbleEnv.begin(), kPebbleEnv.end());
  if (!options.alwaysValid) env["PEBBLE_VA_ALWAYS_VALID"] = "0";
  std::vector<std::string> argv{pebble, "-config", dir_ / "pebble.json"};
  if (!options.dnsServer.empty()) {
    argv.insert(argv.end(), {"-dnsserver", options.dnsServer});
  }
  proc_ = std::make_unique<ChildProcess>(argv, env, dir_ / "out.log", dir_ / "err.log");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && proc_->running()) {
    // Both ports must accept: certbot talks to the first, rootPEM() to the second.
    if (listening(ports_.acme) && listening(ports_.management)) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

Pebble::~Pebble() {
  proc_.reset();
  // A zero port means the constructor found no program and chose no ports. Certbot files its
  // accounts under the server's host and port, so this run's folder can be told from the others.
  // The error code keeps a failed removal from throwing out of the destructor.
  if (ports_.acme != 0) {
    std::error_code ignored;
    fs::remove_all(
        std::string(kLetsEncryptDir) + "/accounts/127.0.0.1:" + std::to_string(ports_.acme),
        ignored);
  }
}

std::string Pebble::failure() const {
  if (!missing_.empty()) return missing_;
  return "pebble did not start:\n" + readText(dir_ / "out.log") + readText(dir_ / "err.log");
}

// The root that issued certificates chain to, not the CA behind the server's own TLS. Pebble makes
// a new one at each start, so it has to be asked for while the server runs; "" on any failure.
std::string Pebble::rootPEM() const {
  TLSClient client(ports_.management, {.caFile = tlsCAFile()});
  if (!client.connected() ||
      !client.send("GET /roots/0 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    return "";
  }
  auto answer = client.receive();
  return answer && answer->status == 200 ? answer->body : "";
}

ChallengeDNS::ChallengeDNS() {
  const std::string program = findOnPath("pebble-challtestsrv");
  if (program.empty()) {
    missing_ = "pebble-challtestsrv is not installed (Debian's pebble package ships it)";
    return;
  }
  // A loopback address of its own, so that its port 53 is free whatever else runs here.
  std::random_device random;
  address_ =
      "127.53." + std::to_string(random() % 250 + 1) + "." + std::to_string(random() % 250 + 1);
  management_ = freePort();
  // resolv.conf can't name a port, which is why the server has to sit on 53. The short timeout
  // makes a failed lookup end in seconds.
  writeText(resolvConf(), "nameserver " + address_ + "\noptions timeout:1 attempts:2\n");
  // No default answers: a name resolves only once the test points it.
  proc_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{program, "-defaultIPv4", "", "-defaultIPv6", "", "-dns01", server(),
                               "-http01", "", "-https01", "", "-tlsalpn01", "", "-management",
                               "127.0.0.1:" + std::to_string(management_)},
      currentEnv(), dir_ / "out.log", dir_ / "err.log");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && proc_->running()) {
    if (listening(management_)) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

ChallengeDNS::~ChallengeDNS() = default;

std::string ChallengeDNS::failure() const {
  if (!missing_.empty()) return missing_;
  return "pebble-challtestsrv did not start:\n" + readText(dir_ / "out.log") +
         readText(dir_ / "err.log");
}

bool ChallengeDNS::point(const std::string& name, const std::string& ipv4) {
  auto post = [this](const std::string& path, const std::string& body) {
    const auto answer =
        plainHTTP(management_, "POST " + path +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                   "Content-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
    return answer && answer->status == 200;
  };
  // Adding an address keeps the ones the name had: they go first.
  return post("/clear-a", R"({"host":")" + name + R"("})") &&
         post("/add-a", R"({"host":")" + name + R"(","addresses":[")" + ipv4 + R"("]})");
}

// A prefix: the caller appends the program and its arguments. The shell takes `resolvConf` as $0
// and what follows as "$@", and exec puts the program in the shell's place. Private propagation
// keeps the mount from showing on the host.
std::vector<std::string> withResolvConf(const std::string& resolvConf) {
  return {findOnPath("unshare"),
          "--mount",
          "--propagation",
          "private",
          "/bin/sh",
          "-c",
          "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
          resolvConf};
}

void removeCertbotFiles(const std::string& domain) {
  const fs::path base = kLetsEncryptDir;
  std::error_code ignored;
  // Read before live/ is removed: files in keys/ and csr/ are numbered, not named after the
  // domain, so only this key tells which belong to it. Without a readable key those two folders
  // are left alone.
  const std::string keyPEM = readText(base / "live" / domain / "privkey.pem");
  if (const PkeyPtr key = readKey(keyPEM)) {
    for (const char* copies : {"keys", "csr"}) {
      for (const auto& entry : fs::directory_iterator(base / copies, ignored)) {
        const std::string text = readText(entry.path());
        // A key file is matched by its text, a request by the public key inside it.
        if (text == keyPEM || requestIsFor(text, key.get())) fs::remove(entry.path(), ignored);
      }
    }
  }
  fs::remove_all(base / "live" / domain, ignored);
  fs::remove_all(base / "archive" / domain, ignored);
  fs::remove(base / "renewal" / (domain + ".conf"), ignored);
  // A run refused by another certbot's lock logs into a temporary folder and leaves it.
  const char* tmp = std::getenv("TMPDIR");
  const fs::path tmpDir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  for (const auto& entry : fs::directory_iterator(tmpDir, ignored)) {
    if (!entry.path().filename().string().starts_with("certbot-log-")) continue;
    // Other runs may have left such folders too; only those whose log names this domain go.
    if (readText(entry.path() / "log").find(domain) != std::string::npos) {
      fs::remove_all(entry.path(), ignored);
    }
  }
}

// Two random values in hex, unpadded: 255 and 16 with prefix "renew" give
// "renew-ff10.example.test". They take up to 16 digits, so a prefix of at most 46 characters keeps
// the label within DNS's 63.
std::string uniqueTestDomain(const std::string& prefix) {
  std::random_device random;
  std::ostringstream name;
  name << prefix << '-' << std::hex << random() << random() << ".example.test";
  return name.str();
}

PrivateCertbotFolders::PrivateCertbotFolders() {
  const std::string inside[] = {"/etc/letsencrypt", "/var/lib/letsencrypt", "/var/log/letsencrypt"};
  const std::string own[] = {dir_ / "etc", dir_ / "lib", dir_ / "log"};
  std::error_code ignored;
  for (int i = 0; i < 3; ++i) {
    fs::create_directories(own[i], ignored);
    // A mount point must exist; on a host where certbot never ran, it is made.
    fs::create_directories(inside[i], ignored);
  }
  std::string script;
  // The && chain creates "ready" only once all three mounts hold. exec then keeps the same process
  // asleep inside the namespace, which lasts as long as that process and is entered through its
  // pid.
  for (int i = 0; i < 3; ++i) script += "mount --bind '" + own[i] + "' " + inside[i] + " && ";
  script += "touch '" + (dir_ / "ready") + "' && exec sleep infinity";
  holder_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                               "-c", script},
      currentEnv(), dir_ / "holder.out", dir_ / "holder.err");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!pathExists(dir_ / "ready")) {
    if (!holder_->running() || std::chrono::steady_clock::now() > deadline) {
      failure_ =
          "no private mount namespace for certbot's folders: " + readText(dir_ / "holder.err");
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Only the mount namespace is entered: the network stays the host's, so servers on loopback remain
// reachable.
std::vector<std::string> PrivateCertbotFolders::launcher() const {
  return {"/usr/bin/nsenter", "-t", std::to_string(holder_->pid()), "-m", "--"};
}

std::pair<int, std::string> PrivateCertbotFolders::run(const std::string& command,
                                                       const Env& env) const {
  Env all = currentEnv();
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> argv = launcher();
  // The redirection binds to the last command of a list: in "a; b", only b's errors join run.out
  // in order, while a's land in run.err and are appended after it.
  argv.insert(argv.end(), {"/bin/sh", "-c", command + " 2>&1"});
  ChildProcess child(argv, all, dir_ / "run.out", dir_ / "run.err");
  const std::optional<int> status = child.waitExit(300s);
  // -1 stands for no exit status within 300 s. Each run uses the same two output files, so runs on
  // one object must not overlap.
  return {status.value_or(-1), readText(dir_ / "run.out") + readText(dir_ / "run.err")};
}

// Without the no-sleep flag, an unattended renewal may wait up to 8 minutes, longer than run()
// allows. Forcing is needed because fresh certificates are not yet due. The bundle lets certbot's
// HTTP client accept the test server's CA.
std::pair<int, std::string> PrivateCertbotFolders::renewAll(const std::string& caBundle) const {
  return run("certbot -q renew --no-random-sleep-on-renew --force-renewal",
             {{"REQUESTS_CA_BUNDLE", caBundle}});
}

std::string PrivateCertbotFolders::certificateSerial(const std::string& domain) const {
  std::string serial = commandOutput("openssl x509 -noout -serial -in " + letsEncryptDir() +
                                     "/live/" + domain + "/cert.pem");
  // "serial=03AB\n" becomes "03AB\n" here and "03AB" below. With no '=', npos + 1 wraps to 0 and
  // the text is kept from its start, so empty output stays empty.
  serial = serial.substr(serial.find('=') + 1);
  return serial.substr(0, serial.find('\n'));
}

}  // namespace ingress::test
