#include "api/memory_trim.h"

#include <malloc.h>

namespace ingress {

void trimAllocator() { malloc_trim(0); }

MemoryTrim::MemoryTrim(const Executor& executor, std::chrono::milliseconds period,
                       const std::atomic<std::uint64_t>& ended)
    : timer_(executor), period_(period), ended_(ended), seen_(ended.load()) {}

void MemoryTrim::start() {
  timer_.expires_after(period_);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    // The allocator's own figures cover only its main heap, not the I/O threads' heaps, so
    // ended connections are the cue: one trim per period at most, none while nothing ends.
    const std::uint64_t ended = ended_.load();
    if (ended != seen_) {
      seen_ = ended;
      trimAllocator();
    }
    start();
  });
}

}  // namespace ingress
