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

namespace ingress::test {
namespace {

namespace fs = std::filesystem;

bool listening(unsigned short port) {
  const int fd = connectTCP(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using ReqPtr = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;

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
  return req && EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), key) == 1;
}

}  // namespace

std::string findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

Pebble::Pebble() {
  const std::string pebble = findOnPath("pebble");
  if (pebble.empty()) {
    missing_ = "pebble is not installed (scripts/install-deps installs it)";
    return;
  }
  acmePort_ = freePort();
  managementPort_ = freePort();
  challengePort_ = freePort();

  const auto ca = testpki::selfSigned({.commonName = "pebble test TLS CA", .isCA = true});
  const auto leaf = testpki::issue(
      ca, {.commonName = "localhost", .dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
  writeText(tlsCAFile(), ca.certPEM);
  writeText(dir_ / "tls-cert.pem", leaf.certPEM);
  writeText(dir_ / "tls-key.pem", leaf.keyPEM, 0600);
  const std::string loopback = "127.0.0.1:";
  writeText(dir_ / "pebble.json",
            R"({"pebble": {"listenAddress": ")" + loopback + std::to_string(acmePort_) +
                R"(", "managementListenAddress": ")" + loopback + std::to_string(managementPort_) +
                R"(", "certificate": ")" + (dir_ / "tls-cert.pem") + R"(", "privateKey": ")" +
                (dir_ / "tls-key.pem") + R"(", "httpPort": )" + std::to_string(challengePort_) +
                R"(, "tlsPort": )" + std::to_string(freePort()) +
                R"(, "ocspResponderURL": "", "externalAccountBindingRequired": false}})");

  Env env = currentEnv();
  env["PEBBLE_VA_ALWAYS_VALID"] = "1";  // no challenge is fetched: nothing needs port 80
  env["PEBBLE_VA_NOSLEEP"] = "1";
  env["PEBBLE_WFE_NONCEREJECT"] = "0";  // certbot would otherwise retry refused nonces
  proc_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{pebble, "-config", dir_ / "pebble.json"}, env, dir_ / "out.log",
      dir_ / "err.log");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && proc_->running()) {
    if (listening(acmePort_) && listening(managementPort_)) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

Pebble::~Pebble() {
  proc_.reset();
  if (acmePort_ != 0) {
    std::error_code ignored;
    fs::remove_all(
        std::string(kLetsEncryptDir) + "/accounts/127.0.0.1:" + std::to_string(acmePort_), ignored);
  }
}

std::string Pebble::failure() const {
  if (!missing_.empty()) return missing_;
  return "pebble did not start:\n" + readText(dir_ / "out.log") + readText(dir_ / "err.log");
}

std::string Pebble::directoryURL() const {
  return "https://127.0.0.1:" + std::to_string(acmePort_) + "/dir";
}

std::string Pebble::certbotArgs() const {
  return "--standalone --http-01-address 127.0.0.1 --http-01-port " +
         std::to_string(challengePort_) + " --server " + directoryURL();
}

std::string Pebble::rootPEM() const {
  TLSClient client(managementPort_, {.caFile = tlsCAFile()});
  if (!client.connected() ||
      !client.send("GET /roots/0 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    return "";
  }
  auto answer = client.receive();
  return answer && answer->status == 200 ? answer->body : "";
}

void removeCertbotFiles(const std::string& domain) {
  const fs::path base = kLetsEncryptDir;
  std::error_code ignored;
  const std::string keyPEM = readText(base / "live" / domain / "privkey.pem");
  if (const PkeyPtr key = readKey(keyPEM)) {
    for (const char* copies : {"keys", "csr"}) {
      for (const auto& entry : fs::directory_iterator(base / copies, ignored)) {
        const std::string text = readText(entry.path());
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
    if (readText(entry.path() / "log").find(domain) != std::string::npos) {
      fs::remove_all(entry.path(), ignored);
    }
  }
}

std::string uniqueTestDomain(const std::string& prefix) {
  std::random_device random;
  std::ostringstream name;
  name << prefix << '-' << std::hex << random() << random() << ".example.test";
  return name.str();
}

}  // namespace ingress::test
