#include "api/server.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/accept_loop.h"
#include "api/blocking_pool.h"
#include "api/body_budget.h"
#include "api/connection.h"
#include "api/guest_list.h"
#include "api/listener_socket.h"
#include "api/memory_trim.h"
#include "api/metrics_connection.h"
#include "core/log.h"
#include "core/process.h"

namespace ingress {

namespace {

// Accepting failed for good (on either listener): nothing more can be served, so say why and
// end now, without waiting for handlers (a certbot run has no time limit). Children would
// outlive the daemon.
[[noreturn]] void endOnAcceptFailure(const Error& e) {
  signalRunningChildren(SIGTERM);
  logAndExitNow(e.message(), 1, LogPriority::kFatal);
}

// Loop `loop`'s accept loop on `acceptor`: each connection counted, then served on the loop.
Task<void> acceptOnLoop(Acceptor& acceptor, Shared& shared, LoopState& loop) {
  co_await acceptConnections(
      acceptor, {.take =
                     [&shared, &loop](Socket&& socket) {
                       // Counted before the stop flag is read; a stop sets the flag before it
                       // reads the count, so either the stop waits for this connection or the
                       // connection sees the stop.
                       ++loop.stop.connections;
                       if (loop.stop.stopping) {
                         // The listener is closing: a connection accepted now is refused.
                         if (--loop.stop.connections == 0) loop.stop.lastConnectionGone();
                         return false;
                       }
                       auto executor = socket.get_executor();
                       // The connection's frame owns the socket from here; its tracking ends
                       // the count.
                       asio::co_spawn(executor, serveConnection(std::move(socket), shared, loop),
                                      LogEscaped{"node API connection"});
                       return true;
                     },
                 .fatal = endOnAcceptFailure});
}

std::string childList(const std::vector<RunningChild>& children) {
  if (children.empty()) return "no child running";
  std::string text = "ending children:";
  for (const RunningChild& c : children) {
    text += " " + c.program + " (pid " + std::to_string(c.pid) + ")";
  }
  return text;
}

std::string stopEndText(StopOutcome outcome) {
  return outcome == StopOutcome::kClean
             ? "ingress active node API stopped"
             : "ingress active node API stopped; requests in flight were abandoned";
}

// One event loop per I/O thread, each accepting on its own handle of the one listening
// socket and keeping every connection it accepts. A connection's work then never crosses
// threads (no strand, no contended scheduler lock, no waking of another thread for every
// completion), and a loop busy with handshakes leaves new connections to a free one.
// The first loop also receives the stop signals and runs the stop.
class EventLoops {
 public:
  EventLoops(unsigned count, const ServeHooks& hooks, const StopSettings& settings)
      : hooks_(hooks), settings_(settings) {
    for (unsigned i = 0; i < count; ++i) {
      states_.emplace_back(stop_);
      loops_.push_back(std::make_unique<asio::io_context>(1));
      // Loops run until the stop is complete, also while their work waits on the pool.
      guards_.push_back(asio::make_work_guard(*loops_.back()));
    }
    stop_.lastConnectionGone = [this] { asio::post(first(), [this] { checkDone(); }); };
  }
  // Connections that the loops' destruction ends have nobody left to tell.
  ~EventLoops() {
    stop_.lastConnectionGone = [] {};
  }
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;
  asio::io_context& first() { return *loops_.front(); }

  // Accepts on every loop from `listener`, which listens on first(), and takes the stop
  // signals.
  Status start(Acceptor& listener, Shared& shared) {
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      Result<Acceptor*> acceptor = acceptorFor(i, listener);
      if (!acceptor) return fail(acceptor.error());
      states_[i].acceptor = *acceptor;
      states_[i].context = loops_[i].get();
      asio::co_spawn(*loops_[i], acceptOnLoop(**acceptor, shared, states_[i]),
                     LogEscaped{"node API accept loop"});
    }
    watchStopSignals();
    timer_.emplace(first());
    trim_.emplace(first().get_executor(), kTrimPeriod, stop_.ended);
    trim_->start();
    if (hooks_.listening) asio::post(first(), hooks_.listening);
    return {};
  }

  // Runs every loop, the first on the calling thread, until a stop is complete.
  StopOutcome run() {
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      workers.emplace_back([loop = loops_[i].get()] { loop->run(); });
    }
    loops_.front()->run();
    for (auto& t : workers) t.join();
    return abandoned_ ? StopOutcome::kAbandoned : StopOutcome::kClean;
  }

 private:
  // Loop `i`'s handle on the listening socket: the listener itself for the first loop, a
  // duplicate of its descriptor registered with loop `i` for the others.
  Result<Acceptor*> acceptorFor(std::size_t i, Acceptor& listener) {
    if (i == 0) return &listener;
    beast::error_code ec;
    const tcp::endpoint local = listener.local_endpoint(ec);
    if (ec) return fail(ec.message());
    const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("dup: ") + std::strerror(errno));
    Acceptor& acceptor = extra_.emplace_back(*loops_[i]);
    acceptor.assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return fail(ec.message());
    }
    return &acceptor;
  }

  // SIGTERM, and SIGINT unless the daemon started with it ignored (in the background of a
  // shell, as shell conventions have it: the shell then stops it with SIGTERM), begin a stop.
  void watchStopSignals() {
    struct sigaction interrupt {};
    const bool interruptIgnored =
        ::sigaction(SIGINT, nullptr, &interrupt) == 0 && interrupt.sa_handler == SIG_IGN;
    signals_.emplace(first(), SIGTERM);
    if (!interruptIgnored) signals_->add(SIGINT);
    signals_->async_wait([this](const beast::error_code& e, int sig) {
      if (!e) beginStop(sig);
    });
  }

  // On the first loop, for each stop signal.
  void beginStop(int sig) {
    if (stop_.stopping) {
      signalRunningChildren(SIGTERM);
      logAndExitNow("second stop signal (" + signalName(sig) + "): ending at once", 1,
                    LogPriority::kFailure);
    }
    stop_.stopping = true;
    if (hooks_.stopping) hooks_.stopping();
    logPrint("ingress active node API stopping on signal: " + signalName(sig) +
             "; listener closed, waiting up to " + std::to_string(settings_.grace.count()) +
             "s for " + std::to_string(stop_.busy.load()) + " request(s) in flight");
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      asio::post(*loops_[i], [state = &states_[i]] { closeListenerAndIdle(*state); });
    }
    signals_->async_wait([this](const beast::error_code& e, int next) {
      if (!e) beginStop(next);
    });
    timer_->expires_after(settings_.grace);
    timer_->async_wait([this](const beast::error_code& e) {
      if (!e) graceEnded();
    });
    checkDone();
  }

  // On each loop: refuse new connections, end the idle ones.
  static void closeListenerAndIdle(LoopState& state) {
    beast::error_code ignored;
    if (state.acceptor != nullptr) state.acceptor->close(ignored);
    // Closing ends a connection later, on this loop; the set is not changed meanwhile.
    for (ConnectionTrack* c : state.connections) c->closeIfIdle();
  }

  // On the first loop: the stop is complete once every connection has ended.
  void checkDone() {
    if (done_ || !stop_.stopping || stop_.connections != 0) return;
    done_ = true;
    timer_->cancel();
    for (auto& loop : loops_) loop->stop();
  }

  // The grace period is over with requests in flight: end the children, give the handlers a
  // moment to answer, then end the process if they have not.
  void graceEnded() {
    abandoned_ = true;
    refuseNewChildren();
    const auto children = signalRunningChildren(SIGTERM);
    logPrint("stop grace period of " + std::to_string(settings_.grace.count()) + "s ended with " +
                 std::to_string(stop_.busy.load()) + " request(s) in flight; " +
                 childList(children),
             LogPriority::kFailure);
    timer_->expires_after(settings_.childTermWait);
    timer_->async_wait([this](const beast::error_code& e) {
      if (e) return;
      signalRunningChildren(SIGKILL);
      timer_->expires_after(settings_.finishWait);
      timer_->async_wait([](const beast::error_code& e) {
        if (!e) logAndExitNow(stopEndText(StopOutcome::kAbandoned), 1, LogPriority::kFailure);
      });
    });
  }

  const ServeHooks& hooks_;
  const StopSettings& settings_;
  // Declared before the loops: connections that end while a loop is destroyed still see them.
  StopState stop_;
  std::deque<LoopState> states_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::deque<Acceptor> extra_;  // the other loops' handles on the listening socket
  std::optional<asio::signal_set> signals_;
  std::optional<Timer> timer_;
  // What a flood of connections leaves in the allocator goes back to the system within this.
  static constexpr std::chrono::seconds kTrimPeriod{10};
  std::optional<MemoryTrim> trim_;
  bool done_ = false;       // first loop only
  bool abandoned_ = false;  // first loop only; read after the loops end
};

}  // namespace

Result<StopOutcome> serveHTTPS(const ListenAddress& address, TLSContext tlsContext,
                               const Router& router, const ServeHooks& hooks,
                               const StopSettings& stop, const ServerLimits& limits,
                               const MetricsEndpoint* metrics) {
  const std::string where = "listen tcp " + addressText(address) + ": ";
  // Asio's context takes over the one the start-up checked the key pair with.
  ssl::context tls(tlsContext.release());

  StopOutcome outcome = StopOutcome::kClean;
  {
    BlockingPool pool;
    NodeGuests guests;  // these two outlive the connections, which the loops end
    BodyBudget bodies(limits.sharedBodyBytes, limits.ownBodyBytes);
    EventLoops loops(std::max(2u, std::thread::hardware_concurrency()), hooks, stop);
    Acceptor acceptor(loops.first());
    if (Status opened = openListener(loops.first(), acceptor, address); !opened) {
      return fail(Error::wrap(where, opened.error()));
    }

    if (metrics != nullptr) {
      if (Status serving = serveMetrics(loops.first(), *metrics, endOnAcceptFailure); !serving) {
        return fail(serving.error());
      }
    }
    Shared shared{router, limits, tls, pool, guests, bodies};
    if (Status started = loops.start(acceptor, shared); !started) {
      return fail(Error::wrap(where, started.error()));
    }
    outcome = loops.run();
    // Connections, loops and then the pool's idle threads go here.
  }
  logPrint(stopEndText(outcome),
           outcome == StopOutcome::kClean ? LogPriority::kInfo : LogPriority::kFailure);
  return outcome;
}

}  // namespace ingress
