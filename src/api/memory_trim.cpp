#include "api/memory_trim.h"

#include <malloc.h>

#include <algorithm>

namespace ingress {

std::size_t allocatorFreeBytes() { return mallinfo2().fordblks; }

void trimAllocator() { malloc_trim(0); }

MemoryTrim::MemoryTrim(const Executor& executor, std::chrono::milliseconds period,
                       std::size_t slack)
    : timer_(executor), period_(period), slack_(slack), floor_(allocatorFreeBytes()) {}

void MemoryTrim::start() {
  timer_.expires_after(period_);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    check();
    start();
  });
}

void MemoryTrim::check() {
  const std::size_t free = allocatorFreeBytes();
  // Free bytes already given back stay counted as free: only new ones call for a trim.
  if (free < floor_ + slack_) {
    floor_ = std::min(floor_, free);
    return;
  }
  trimAllocator();
  floor_ = allocatorFreeBytes();
}

}  // namespace ingress
