/*
 * Closes a socket once its time limit passes. The queued wait shares ownership of the state, so it
 * can still run after the Deadline is gone; when it fires it closes the socket, waits again for a
 * later deadline, or goes idle.
 */
#include "api/deadline.h"

namespace ingress {

struct Deadline::State {
  State(const Executor& executor, Socket& s) : timer(executor), socket(&s) {}
  Timer timer;
  Socket* socket;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();  // when the timer fires
};

Deadline::Deadline(const Executor& executor, Socket& socket)
    : state_(std::make_shared<State>(executor, socket)) {}

Deadline::~Deadline() {
  // Cancelling cannot recall a completion already queued as successful; the null socket stops that
  // one.
  state_->socket = nullptr;
  state_->timer.cancel();
}

void Deadline::after(Clock::duration limit) {
  state_->deadline = Clock::now() + limit;
  if (state_->deadline < state_->armed) arm(state_);
}

void Deadline::never() { state_->deadline = Clock::time_point::max(); }

void Deadline::arm(const std::shared_ptr<State>& state) {
  state->armed = state->deadline;
  // A wait this replaces completes as cancelled and does nothing.
  state->timer.expires_at(state->armed);
  state->timer.async_wait([state](const boost::system::error_code& ec) {
    if (ec || state->socket == nullptr) return;
    // No wait is pending now, so the next after() must find its deadline earlier than this and arm
    // again.
    state->armed = Clock::time_point::max();
    if (state->deadline <= Clock::now()) {
      boost::system::error_code ignored;
      state->socket->close(ignored);
    } else if (state->deadline != Clock::time_point::max()) {
      arm(state);
    }
  });
}

}  // namespace ingress
