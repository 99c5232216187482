// What the web server serves: the certificate it sends for a site's first name, fetched over
// TLS, and compared with the site's certificate file on disk. One site at a time, on a thread
// of its own, spread over an interval, and the sites of each apply first after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cert/certificate_watch.h"
#include "core/certificate_pem.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/host.h"
#include "core/mutex.h"

namespace ingress {

// The certificate that the TLS server at `at` sends a client that asks for `serverName` (SNI),
// without verifying it: the first of its chain, the leaf. Connects, shakes hands and closes
// within `timeout` (a name of `at` is looked up first). Fails with "connect <at>: <reason>",
// "TLS handshake with <at> for <name>: <reason>", "<at> sent no certificate for <name>" or
// "<at> took longer than <n> s". Blocks the calling thread; a peer that closes early cannot
// end the process (SIGPIPE).
Result<CertificateFacts> fetchServedCertificate(const HostPort& at, std::string_view serverName,
                                                std::chrono::milliseconds timeout);

// The name a site is asked for: its first name, a wildcard's "*" as a label of its own
// ("*.example.test" -> "tls-probe.example.test").
std::string probeName(std::string_view firstName);

class ServedCertificateProbe {
 public:
  // How the served certificate of a name is fetched (fetchServedCertificate in production).
  using Fetch = std::function<Result<CertificateFacts>(std::string_view serverName)>;

  // Probes every site of `watch` once per `interval`, evenly spread, reading the files through
  // `host` on its clock; both must outlive the probe.
  ServedCertificateProbe(CertificateWatch& watch, Host& host, Fetch fetch,
                         Clock::Duration interval);
  ~ServedCertificateProbe();
  ServedCertificateProbe(const ServedCertificateProbe&) = delete;
  ServedCertificateProbe& operator=(const ServedCertificateProbe&) = delete;

  // Probes the next site when it is due and returns when the one after is due. A round takes
  // the sites of a scan whose certificate the watch reads (those gone since the last round are
  // forgotten: NodeEvents) and probes one every interval / (number of sites). Sites handed to
  // probeSoon go first, once kAfterApply has passed. Each probe reports what was served and whether
  // it is the first certificate of the site's file (NodeEvents::servedCertificateProbed).
  Clock::TimePoint step() EXCLUDES(mu_);

  // `sites` are probed next, before the round goes on (after an apply: what the web server
  // now serves them).
  void probeSoon(const std::vector<WatchedSite>& sites) EXCLUDES(mu_);

  // Runs step() on a thread of its own until stop(); stopSoon() returns at once.
  void start() EXCLUDES(mu_);
  void stopSoon() EXCLUDES(mu_);
  void stop() EXCLUDES(mu_);

  // How long after an apply its sites are probed: the web server may still be starting.
  static constexpr Clock::Duration kAfterApply = std::chrono::seconds(2);

 private:
  void probe(const WatchedSite& site);

  CertificateWatch& watch_;
  Host& host_;
  Clock& clock_;
  const Fetch fetch_;
  const Clock::Duration interval_;
  Mutex mu_;
  std::condition_variable wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool woken_ GUARDED_BY(mu_) = false;
  std::deque<WatchedSite> soon_ GUARDED_BY(mu_);
  Clock::TimePoint soonAt_ GUARDED_BY(mu_);
  // step() alone: the round under way (its sites, when it began, how far it has come) and the
  // apps reported, to forget those gone.
  std::vector<WatchedSite> round_;
  std::size_t next_ = 0;
  std::optional<Clock::TimePoint> roundStart_;
  std::set<std::string> reported_;
  std::thread thread_;
};

}  // namespace ingress
