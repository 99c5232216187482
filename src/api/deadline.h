// A connection's time limit: one deadline at a time, kept by one timer.
#pragma once

#include <chrono>
#include <memory>

#include "api/io.h"

namespace ingress {

// The timer is re-armed only when a deadline comes earlier than the one it waits for. A later
// deadline is picked up when the timer fires, so moving the limit from request to request
// costs no timer operation. When the deadline passes, `socket` closes: the operation waiting
// on it fails and the connection ends. Used on the socket's own event loop only; the socket
// outlives the Deadline.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(const Executor& executor, Socket& socket);
  // The timer's last wait may still be queued: it then finds no socket.
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The socket closes `limit` from now (replacing any earlier or later deadline).
  void after(Clock::duration limit);
  // No deadline: the socket stays open however long the wait.
  void never();

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace ingress
