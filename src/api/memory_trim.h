// Gives memory back to the system after a burst of connections has ended. The allocator keeps
// what a flood of connections freed (their buffers, TLS states) for reuse, inside its heaps,
// where it stays resident; trimming releases the whole free pages of every heap.
#pragma once

#include <chrono>
#include <cstddef>

#include "api/io.h"

namespace ingress {

class MemoryTrim {
 public:
  // Checks every `period` on `executor`'s loop, and trims when the allocator holds at least
  // `slack` more free bytes than it did after the last trim.
  MemoryTrim(const Executor& executor, std::chrono::milliseconds period,
             std::size_t slack = 1 << 20);
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;

  // Begins the checks; they go on until the loop stops or this is destroyed.
  void start();

 private:
  void check();

  Timer timer_;
  std::chrono::milliseconds period_;
  std::size_t slack_;
  std::size_t floor_;  // free bytes the allocator held after the last trim, or fewer since
};

// The bytes the allocator holds free in its heaps (resident or not).
std::size_t allocatorFreeBytes();

// Releases the free pages of the allocator's heaps.
void trimAllocator();

}  // namespace ingress
