/*
 * Holds the process's one observer in an atomic pointer; the release store pairs with the acquire
 * load, so a thread that gets the observer sees it fully built.
 */
#include "core/node_events.h"

#include <atomic>

namespace ingress {
namespace {

NodeEvents& noEvents() {
  static NodeEvents none;
  return none;
}

std::atomic<NodeEvents*>& installed() {
  static std::atomic<NodeEvents*> events{nullptr};
  return events;
}

}  // namespace

NodeEvents& nodeEvents() {
  NodeEvents* events = installed().load(std::memory_order_acquire);
  return events != nullptr ? *events : noEvents();
}

void installNodeEvents(NodeEvents* events) { installed().store(events, std::memory_order_release); }

}  // namespace ingress
