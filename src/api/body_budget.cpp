/*
 * Counts the free shared bytes in one atomic; each room remembers what it took, so growth takes
 * only the difference and a reset returns exactly that.
 */
#include "api/body_budget.h"

#include <utility>

namespace ingress {

bool BodyBudget::take(std::size_t bytes) {
  std::size_t free = free_.load(std::memory_order_relaxed);
  // A failed exchange reloads free, so the check is repeated against the current value and the
  // subtraction cannot wrap.
  do {
    if (free < bytes) return false;
  } while (!free_.compare_exchange_weak(free, free - bytes, std::memory_order_relaxed));
  return true;
}

void BodyBudget::giveBack(std::size_t bytes) { free_.fetch_add(bytes, std::memory_order_relaxed); }

BodyRoom::BodyRoom(BodyRoom&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      taken_(std::exchange(other.taken_, 0)) {}

BodyRoom& BodyRoom::operator=(BodyRoom&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    taken_ = std::exchange(other.taken_, 0);
  }
  return *this;
}

bool BodyRoom::growTo(std::size_t bytes) {
  if (budget_ == nullptr) return false;
  if (bytes <= bytes_) return true;
  const std::size_t own = budget_->own();
  // With an own part of 10, growing to 60 takes 50 shared bytes; growing on to 80 makes this 70
  // and takes 20 more.
  const std::size_t taken = bytes > own ? bytes - own : 0;
  if (taken > taken_ && !budget_->take(taken - taken_)) return false;
  taken_ = taken;
  bytes_ = bytes;
  return true;
}

void BodyRoom::reset() {
  if (budget_ != nullptr && taken_ != 0) budget_->giveBack(taken_);
  bytes_ = 0;
  taken_ = 0;
}

}  // namespace ingress
