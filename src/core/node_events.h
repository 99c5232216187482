// What the features tell an observer of the daemon (the metrics layer) as things happen: a
// seam with a no-op default, so features need neither the observer nor its library. Each
// event is one call at the place where it happens.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace ingress {

enum class CertbotOutcome {
  kSuccess,
  kFailure,
  kLockWaitExhausted,  // another certbot held its lock through the whole wait
};

enum class RestartOutcome { kSuccess, kFailure };

// What happened to a connection that came when the node API was at its connection cap.
enum class CapAction {
  kRefused,  // the new connection was closed
  kEvicted,  // an older connection was closed to admit it
};

// What a probe of the web server found for a site.
struct ServedCertificateReading {
  bool reached = false;       // the web server served a certificate for the site's name
  std::int64_t notAfter = 0;  // when that certificate expires (seconds since the epoch)
  bool matchesFile = false;   // it is the certificate of the site's file on disk
};

// How one look at a site waiting to move off the self-signed fallback ended.
enum class UpgradeOutcome {
  kUpgraded,       // certbot succeeded and the site now serves the Let's Encrypt certificate
  kDNSNotReady,    // a name does not resolve to this host: certbot was not run
  kCertbotFailed,  // certbot ran and failed
  kRateLimited,    // certbot ran and the certificate authority refused for a rate limit
};

// A site waiting to move off the self-signed fallback, as the metrics show it.
struct WaitingUpgrade {
  std::string app;                          // its app_id
  std::string domain;                       // its first name
  std::int64_t waitingSince = 0;            // when it fell back (seconds since the epoch)
  std::optional<std::int64_t> nextAttempt;  // when it is looked at next; none once stopped
};

// Every member does nothing unless an implementation overrides it. Implementations are called
// from many threads at once and must not block.
class NodeEvents {
 public:
  virtual ~NodeEvents() = default;

  // A request's turn in the certbot queue came after `waited`.
  virtual void certbotTurnTaken(std::chrono::nanoseconds /*waited*/) {}
  // A certbot run (with its retries) ended; `lockWait` is the time spent waiting out another
  // certbot's lock.
  virtual void certbotRunEnded(CertbotOutcome /*outcome*/, std::chrono::nanoseconds /*lockWait*/) {}
  // certbot failed and a self-signed certificate was made in its place.
  virtual void selfSignedFallback() {}

  // A node API request was answered with `status`. `route` is the pattern of the route that
  // matched ("" when the answer came before any route: a malformed request or a redirect).
  virtual void requestAnswered(std::string_view /*route*/, int /*status*/) {}
  // A route's handler ran for `took`.
  virtual void handlerFinished(std::string_view /*route*/, std::chrono::nanoseconds /*took*/) {}
  // A node API connection was accepted, or ended.
  virtual void connectionOpened() {}
  virtual void connectionClosed() {}
  virtual void connectionAtCap(CapAction /*action*/) {}

  // A web-server restart ended.
  virtual void webServerRestartEnded(RestartOutcome /*outcome*/) {}
  // A look at a site waiting to move off the self-signed fallback ended with `outcome`.
  virtual void upgradeAttempted(UpgradeOutcome /*outcome*/) {}

  // A restart was held `waited` at the restart gate (for the restart window and the changes
  // before it) before it began.
  virtual void restartGateWaited(std::chrono::nanoseconds /*waited*/) {}

  // The certificate files of `waiting` sites have changed on disk since the web server last
  // loaded them; those of `unusable` of these cannot be loaded (and hold every apply back).
  virtual void certificateChangesWaiting(std::size_t /*waiting*/, std::size_t /*unusable*/) {}
  // An apply of certificate changes on disk (a restart or reload for them) ended.
  virtual void certificateChangesApplied(RestartOutcome /*outcome*/) {}
  // The web server was asked for the certificate of site `app`, whose first name is `domain`.
  virtual void servedCertificateProbed(std::string_view /*app*/, std::string_view /*domain*/,
                                       const ServedCertificateReading& /*reading*/) {}
  // Site `app` is gone and no longer probed.
  virtual void servedCertificateForgotten(std::string_view /*app*/) {}
};

// The installed observer, or one that does nothing.
NodeEvents& nodeEvents();

// Installs `events` (nullptr: the no-op observer again). Call it before the threads that
// report events start; `events` must outlive every call of nodeEvents() that can see it.
void installNodeEvents(NodeEvents* events);

// The time since it was made on `clock`'s steady clock, for events that report a duration.
class Stopwatch {
 public:
  explicit Stopwatch(Clock& clock = systemClock()) : clock_(clock), start_(clock.steadyNow()) {}

  std::chrono::nanoseconds elapsed() const { return clock_.steadyNow() - start_; }

 private:
  Clock& clock_;
  Clock::TimePoint start_;
};

}  // namespace ingress
