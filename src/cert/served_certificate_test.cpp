// What the web server serves: fetched over TLS by SNI from a small server in the test, and the
// probe's schedule on a clock that moves only when the test says.
#include "cert/served_certificate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/node_events.h"
#include "pki.h"
#include "support/recording_host.h"

namespace ingress {
namespace {

using namespace std::chrono_literals;

SSL_CTX* serverContext(const testpki::Issued& pair) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert = BIO_new_mem_buf(pair.certPEM.data(), static_cast<int>(pair.certPEM.size()));
  BIO* key = BIO_new_mem_buf(pair.keyPEM.data(), static_cast<int>(pair.keyPEM.size()));
  X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx, x), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, k), 1);
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cert);
  BIO_free(key);
  return ctx;
}

// A TLS server on a loopback port that serves each name's pair by SNI, and `fallback` to a
// client that names none it knows; one connection at a time, each closed after its handshake.
class SNIServer {
 public:
  SNIServer(const std::map<std::string, testpki::Issued>& byName, const testpki::Issued& fallback)
      : fallback_(serverContext(fallback)) {
    for (const auto& [name, pair] : byName) byName_[name] = serverContext(pair);
    SSL_CTX_set_tlsext_servername_arg(fallback_, this);
    SSL_CTX_set_tlsext_servername_callback(
        fallback_, +[](SSL* ssl, int*, void* self) {
          const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
          auto& contexts = static_cast<SNIServer*>(self)->byName_;
          if (auto it = contexts.find(name != nullptr ? name : ""); it != contexts.end()) {
            SSL_set_SSL_CTX(ssl, it->second);
          }
          return SSL_TLSEXT_ERR_OK;
        });
    listener_ = listenOnLoopback(port_);
    thread_ = std::thread([this] {
      // A client gone before the server's close_notify must not end the test (SIGPIPE).
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        SSL* ssl = SSL_new(fallback_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
      }
    });
  }
  ~SNIServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(fallback_);
    for (auto& [name, ctx] : byName_) SSL_CTX_free(ctx);
  }
  SNIServer(const SNIServer&) = delete;
  SNIServer& operator=(const SNIServer&) = delete;

  HostPort at() const { return {.host = "127.0.0.1", .port = port_}; }

  // A listening socket on 127.0.0.1 and its port.
  static int listenOnLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return fd;
  }

 private:
  SSL_CTX* fallback_;
  std::map<std::string, SSL_CTX*> byName_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(FetchServedCertificate, GetsTheCertificateServedForTheNameOrSaysWhyNot) {
  const auto a = testpki::selfSigned({.commonName = "a.test"});
  const auto other = testpki::selfSigned({.commonName = "default"});
  const SNIServer server({{"a.test", a}}, other);

  const auto served = fetchServedCertificate(server.at(), "a.test", 5s);
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served->fingerprint, readCertificateFacts(a.certPEM)->fingerprint);
  EXPECT_EQ(served->dates.notAfter, readCertificateFacts(a.certPEM)->dates.notAfter);
  const auto fallback = fetchServedCertificate(server.at(), "b.test", 5s);
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(fallback->serial, readCertificateFacts(other.certPEM)->serial);

  // A port where nothing listens, and one that takes the connection but never answers.
  std::uint16_t closed = 0;
  ::close(SNIServer::listenOnLoopback(closed));
  const auto refused = fetchServedCertificate({.host = "127.0.0.1", .port = closed}, "a.test", 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "connect 127.0.0.1:" + std::to_string(closed) + ": Connection refused");
  std::uint16_t silentPort = 0;
  const int silent = SNIServer::listenOnLoopback(silentPort);
  const auto slow =
      fetchServedCertificate({.host = "127.0.0.1", .port = silentPort}, "a.test", 200ms);
  ::close(silent);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(),
            "127.0.0.1:" + std::to_string(silentPort) + " took longer than 0.2 s");
}

// The probe's reports, as the metrics get them.
class ProbeEvents final : public NodeEvents {
 public:
  ProbeEvents() { installNodeEvents(this); }
  ~ProbeEvents() override { installNodeEvents(nullptr); }
  void servedCertificateProbed(std::string_view app, std::string_view,
                               const ServedCertificateReading& r) override {
    seen.push_back(std::string(app) +
                   (r.reached ? (r.matchesFile ? " matches" : " differs") : " unreached"));
  }
  void servedCertificateForgotten(std::string_view app) override {
    seen.push_back(std::string(app) + " forgotten");
  }
  std::vector<std::string> seen;
};

TEST(ServedCertificateProbe, SpreadsARoundOverTheIntervalAndProbesAnApplyFirst) {
  test::RecordingHost host;
  const auto served = testpki::selfSigned({.commonName = "served"});
  const auto onDisk = testpki::selfSigned({.commonName = "on disk"});
  for (const char* app : {"a", "b", "c"}) {
    const std::string crt = "/certs/" + std::string(app) + ".test.crt";
    host.addFile("/sites/" + std::string(app) + ".conf", "server_name " + std::string(app) +
                                                             ".test;\nssl_certificate " + crt +
                                                             ";\nssl_certificate_key /certs/k;\n");
    host.addFile(crt, std::string(app) == "b" ? onDisk.certPEM : served.certPEM);
  }
  // A site on a certificate of its own elsewhere is not probed.
  host.addFile("/sites/d.conf", "server_name d.test;\nssl_certificate /srv/d.pem;\n");
  CertificateWatch watch(
      host, {.configDir = "/sites", .letsEncryptDir = "/le", .selfSignedDir = "/certs"});
  std::vector<std::string> asked;
  ServedCertificateProbe probe(
      watch, host,
      [&](std::string_view name) -> Result<CertificateFacts> {
        asked.emplace_back(name);
        if (name == "c.test") return fail("connect 127.0.0.1:443: Connection refused");
        return readCertificateFacts(served.certPEM);
      },
      30s);
  const ProbeEvents events;
  auto& clock = host.clock();
  const Clock::TimePoint start = clock.steadyNow();
  // Runs the steps due until `until` (from the start), moving the clock to each.
  const auto runUntil = [&](Clock::Duration until) {
    for (Clock::TimePoint next = probe.step(); next <= start + until; next = probe.step()) {
      if (next > clock.steadyNow()) clock.advance(next - clock.steadyNow());
    }
  };

  runUntil(25s);
  EXPECT_EQ(asked, (std::vector<std::string>{"a.test", "b.test", "c.test"}));  // at 0, 10, 20 s
  EXPECT_EQ(events.seen, (std::vector<std::string>{"a matches", "b differs", "c unreached"}));

  // After an apply its sites go first, once the web server has had time to start.
  clock.advance(start + 26s - clock.steadyNow());
  probe.probeSoon({{"b", "b.test", "/certs/b.test.crt", "/certs/k"}});
  EXPECT_EQ(probe.step(), start + 26s + ServedCertificateProbe::kAfterApply);
  ASSERT_TRUE(host.removeFile("/sites/a.conf"));
  runUntil(30s);
  // The apply's site at 28 s; at 30 s a new round, without the removed site.
  EXPECT_EQ(asked, (std::vector<std::string>{"a.test", "b.test", "c.test", "b.test", "b.test"}));
  EXPECT_EQ(events.seen, (std::vector<std::string>{"a matches", "b differs", "c unreached",
                                                   "b differs", "a forgotten", "b differs"}));
}

// On its own thread, the probe is woken by an apply's sites while it waits for the next due
// probe, and stops when told.
TEST(ServedCertificateProbe, ConcurrentProbeSoonWakesItsThread) {
  test::RecordingHost host;
  const auto pair = testpki::selfSigned({.commonName = "a.test"});
  host.addFile("/sites/a.conf", "server_name a.test;\nssl_certificate /certs/a.crt;\n");
  host.addFile("/sites/b.conf", "server_name b.test;\nssl_certificate /certs/b.crt;\n");
  host.addFile("/certs/a.crt", pair.certPEM);
  host.addFile("/certs/b.crt", pair.certPEM);
  CertificateWatch watch(
      host, {.configDir = "/sites", .letsEncryptDir = "/le", .selfSignedDir = "/certs"});
  Mutex mu;
  std::vector<std::string> asked;
  ServedCertificateProbe probe(
      watch, host,
      [&](std::string_view name) {
        MutexLock lock(mu);
        asked.emplace_back(name);
        return readCertificateFacts(pair.certPEM);
      },
      600s);
  const auto askedNow = [&] {
    MutexLock lock(mu);
    return asked;
  };
  // Waits, in real time up to a generous bound, until `n` names have been asked for.
  const auto askedFor = [&](std::size_t n) {
    for (int i = 0; i < 6000 && askedNow().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return askedNow().size() == n;
  };
  probe.start();
  // a at once; b is due in 300 s.
  ASSERT_TRUE(askedFor(1));
  ASSERT_TRUE(host.clock().awaitWaiters(1));
  // The apply's probe is due kAfterApply from now, long before b's.
  probe.probeSoon({{"a", "a.test", "/certs/a.crt", ""}});
  host.clock().advance(ServedCertificateProbe::kAfterApply);
  EXPECT_TRUE(askedFor(2));
  probe.stop();
  EXPECT_EQ(askedNow(), (std::vector<std::string>{"a.test", "a.test"}));
}

}  // namespace
}  // namespace ingress
