// Gives memory back to the system after connections have ended. The allocator keeps what they
// freed (buffers, TLS states) for reuse, in the heaps of the threads that freed it, where it
// stays resident; trimming releases the whole free pages of every heap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "api/io.h"

namespace ingress {

class MemoryTrim {
 public:
  // Checks every `period` on `executor`'s loop, and trims when `ended` (a count of ended
  // connections, kept by the connections) has moved since the last check. `ended` outlives
  // this.
  MemoryTrim(const Executor& executor, std::chrono::milliseconds period,
             const std::atomic<std::uint64_t>& ended);
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;

  // Begins the checks; they go on until the loop stops or this is destroyed.
  void start();

 private:
  Timer timer_;
  std::chrono::milliseconds period_;
  const std::atomic<std::uint64_t>& ended_;
  std::uint64_t seen_;  // ended_ at the last check
};

// Releases the free pages of the allocator's heaps, every thread's.
void trimAllocator();

}  // namespace ingress
