/*
 * Reads the certificate that a site's address presents over TLS and reports whether it is the one
 * in the site's certificate file. fetchServedCertificate makes one connection and handshake; the
 * probe class calls whatever fetch function it was given. Its thread runs step in a loop, and a
 * step probes at most one site, taken from the queue that probeSoon fills or from a round that
 * spreads the watched sites over the interval. mu_ guards the queue and the wake and stop flags,
 * but not the round's state, so step must not run on two threads at once.
 */
#include "cert/served_certificate.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "core/node_events.h"
#include "core/owned_fd.h"
#include "core/timestamp.h"

namespace ingress {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct FreeContext {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct FreeSSL {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct FreeAddresses {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// SIGPIPE stays pending instead of ending the process while a write on this thread meets a
// closed connection, and is taken back afterwards.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Noted before the signal is blocked, so that the destructor takes back only a SIGPIPE raised
    // in between and leaves an earlier one pending.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~NoSigpipe() {
    if (!wasPending_) {
      // A zero timeout makes sigtimedwait return at once when nothing is pending. The signal has
      // to be taken before the old mask returns, or it would be delivered at that moment.
      const timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t saved_{};
  bool wasPending_ = false;
};

// An IPv6 address has colons of its own, so it is bracketed: "::1" with port 443 gives
// "[::1]:443".
std::string addressText(const HostPort& at) {
  const bool v6 = at.host.find(':') != std::string::npos;
  return (v6 ? "[" + at.host + "]" : at.host) + ":" + std::to_string(at.port);
}

// Waits until `fd` is ready for `events` or `deadline` passes; false then.
bool awaitReady(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as passed. It is worked out
    // again on each pass, so interruptions by signals do not lengthen the wait.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call reports the socket's error
  }
}

// A connected TCP socket to one of `at`'s addresses, or the last failure's reason.
Result<OwnedFD> connectTo(const HostPort& at, SteadyClock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(at.port);
  if (const int rc = ::getaddrinfo(at.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail(std::string(gai_strerror(rc)));
  }
  const std::unique_ptr<addrinfo, FreeAddresses> addresses(found);
  std::string reason = "no address";
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the waiting is left to
    // awaitReady, which keeps to the deadline.
    OwnedFD fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      reason = systemReason(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // All addresses share the deadline, so no time is left for the next one.
        // fetchServedCertificate compares this exact text to choose its message, so both must
        // change together.
        if (!awaitReady(fd.get(), POLLOUT, deadline)) return fail(std::string("timed out"));
        socklen_t size = sizeof err;
        // A socket also becomes writable when its connection failed; SO_ERROR tells which it was,
        // with 0 for connected.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
      }
    }
    if (err == 0) return fd;
    reason = systemReason(err);
  }
  return fail(reason);
}

// The OpenSSL error queue's first reason, or `fallback`; the queue is left empty.
std::string sslReason(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

// A client asks for a concrete name, so the asterisk is swapped for a label the wildcard covers:
// "*.shop.test" gives "tls-probe.shop.test".
std::string probeName(std::string_view firstName) {
  if (firstName.starts_with("*.")) return "tls-probe" + std::string(firstName.substr(1));
  return std::string(firstName);
}

Result<CertificateFacts> fetchServedCertificate(const HostPort& at, std::string_view serverName,
                                                std::chrono::milliseconds timeout) {
  const NoSigpipe noSigpipe;
  const SteadyClock::time_point deadline = SteadyClock::now() + timeout;
  const std::string where = addressText(at);
  const std::string tooLong = where + " took longer than " + secondsText(timeout) + " s";
  Result<OwnedFD> fd = connectTo(at, deadline);
  if (!fd) {
    return fail(fd.error().message() == "timed out"
                    ? tooLong
                    : "connect " + where + ": " + fd.error().message());
  }
  ERR_clear_error();
  const std::unique_ptr<SSL_CTX, FreeContext> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail("TLS handshake with " + where + ": " + sslReason("no memory"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Whatever is served is read, trusted or not: it is compared, not relied on.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  const std::unique_ptr<SSL, FreeSSL> ssl(SSL_new(ctx.get()));
  const std::string name(serverName);
  const std::string handshake = "TLS handshake with " + where + " for " + name + ": ";
  if (!ssl || SSL_set_fd(ssl.get(), fd->get()) != 1 ||
      SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
    return fail(handshake + sslReason("no memory"));
  }
  for (;;) {
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int why = SSL_get_error(ssl.get(), rc);
    // Events stay 0 when the handshake cannot go on. The two WANT results only mean that the
    // non-blocking socket must become ready before SSL_connect is called again.
    short events = 0;
    if (why == SSL_ERROR_WANT_READ) events = POLLIN;
    if (why == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      return fail(handshake + (why == SSL_ERROR_SYSCALL && errno != 0 ? systemReason(errno)
                                                                      : sslReason("closed")));
    }
    if (!awaitReady(fd->get(), events, deadline)) {
      ERR_clear_error();
      return fail(tooLong);
    }
  }
  // Borrowed from ssl and not freed here. The DER buffer is different: i2d_X509 allocates it
  // because der starts as null, so it is released below.
  X509* served = SSL_get0_peer_certificate(ssl.get());
  Result<CertificateFacts> facts = fail(where + " sent no certificate for " + name);
  if (served != nullptr) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(served, &der);
    if (size > 0) {
      facts = certificateFactsOfDER(
          std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size)));
    }
    OPENSSL_free(der);
  }
  // One close_notify; the connection closes with the socket, whatever the peer answers.
  (void)SSL_shutdown(ssl.get());
  ERR_clear_error();
  return facts;
}

ServedCertificateProbe::ServedCertificateProbe(CertificateWatch& watch, Host& host, Fetch fetch,
                                               Clock::Duration interval)
    : watch_(watch),
      host_(host),
      clock_(host.clock()),
      fetch_(std::move(fetch)),
      interval_(interval) {}

ServedCertificateProbe::~ServedCertificateProbe() { stop(); }

void ServedCertificateProbe::probeSoon(const std::vector<WatchedSite>& sites) {
  {
    MutexLock lock(mu_);
    for (const WatchedSite& site : sites) {
      if (watch_.watches(site.certificate)) soon_.push_back(site);
    }
    // One due time serves the whole queue, so a later call also puts off the sites still waiting
    // from an earlier one.
    soonAt_ = clock_.steadyNow() + kAfterApply;
    woken_ = true;
  }
  wake_.notify_all();
}

// A failed fetch is reported too, with the reading left at its defaults. A file that can be read
// but not parsed counts as not matching.
void ServedCertificateProbe::probe(const WatchedSite& site) {
  ServedCertificateReading reading;
  if (Result<CertificateFacts> served = fetch_(probeName(site.domain))) {
    reading.reached = true;
    reading.notAfter = served->dates.notAfter;
    if (Result<std::string> text = host_.readFile(site.certificate)) {
      const Result<CertificateFacts> onDisk = readCertificateFacts(*text);
      reading.matchesFile = onDisk && onDisk->fingerprint == served->fingerprint;
    }
  }
  reported_.insert(site.app);
  nodeEvents().servedCertificateProbed(site.app, site.domain, reading);
}

Clock::TimePoint ServedCertificateProbe::step() {
  const Clock::TimePoint now = clock_.steadyNow();
  // A new round needs the old one finished as well as the interval over, so slow probes delay the
  // next round instead of dropping sites from this one.
  if (!roundStart_ || (next_ >= round_.size() && now >= *roundStart_ + interval_)) {
    CertificateScan scan = watch_.scan();
    round_.clear();
    for (WatchedSite& site : scan.sites) {
      if (watch_.watches(site.certificate)) round_.push_back(std::move(site));
    }
    // Finds the apps whose sites are no longer watched. With a and b reported and a new round of b
    // and c, b moves back to reported_, a is left in gone and is forgotten, and c joins once it is
    // probed.
    std::set<std::string> gone = std::move(reported_);
    reported_.clear();
    for (const WatchedSite& site : round_) {
      if (gone.erase(site.app) > 0) reported_.insert(site.app);
    }
    for (const std::string& app : gone) nodeEvents().servedCertificateForgotten(app);
    next_ = 0;
    roundStart_ = now;
  }
  const Clock::TimePoint roundEnd = *roundStart_ + interval_;
  // Four sites and an interval of 60 minutes give probes at 0, 15, 30 and 45 minutes. The minimum
  // of 1 avoids dividing by zero when the round is empty.
  const Clock::Duration spacing =
      interval_ / static_cast<Clock::Duration::rep>(std::max<std::size_t>(1, round_.size()));
  const Clock::TimePoint roundDue =
      next_ < round_.size() ? *roundStart_ + spacing * static_cast<Clock::Duration::rep>(next_)
                            : roundEnd;
  std::optional<WatchedSite> site;
  Clock::TimePoint soonDue = Clock::TimePoint::max();
  {
    MutexLock lock(mu_);
    if (!soon_.empty()) soonDue = soonAt_;
    // Queued sites go before the round's. Only one is taken, and it is probed after the lock is
    // released, so probeSoon does not wait for the network.
    if (soonDue <= now) {
      site = std::move(soon_.front());
      soon_.pop_front();
    }
  }
  if (!site && roundDue <= now && next_ < round_.size()) site = round_[next_++];
  if (!site) return std::min(soonDue, roundDue);
  probe(*site);
  return now;  // the next step finds what is due
}

void ServedCertificateProbe::start() {
  thread_ = std::thread([this] {
    for (;;) {
      const Clock::TimePoint next = step();
      // step takes mu_ itself, so the lock is taken only after it returns. A probeSoon call made
      // meanwhile is not lost: woken_ is already set and the wait is skipped.
      MutexLock lock(mu_);
      // probeSoon wakes it: its sites may be due before `next`.
      while (!stopping_ && !woken_ && clock_.steadyNow() < next) {
        clock_.waitUntil(wake_, lock, next);
      }
      woken_ = false;
      if (stopping_) return;
    }
  });
}

void ServedCertificateProbe::stopSoon() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
}

// The join waits for a probe in progress to end, because stopping_ is looked at between steps. If
// the thread was never started or has been joined already, there is nothing to join.
void ServedCertificateProbe::stop() {
  stopSoon();
  if (thread_.joinable()) thread_.join();
}

}  // namespace ingress
