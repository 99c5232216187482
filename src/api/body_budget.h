// Room for request bodies, shared by every connection. A body the server keeps for a handler
// takes its room here as it arrives, so all that bodies hold at once stays bounded whatever
// clients send and however many connections send it.
#pragma once

#include <atomic>
#include <cstddef>

namespace ingress {

// Thread-safe.
class BodyBudget {
 public:
  // `shared`: the room all bodies share; `own`: the first bytes of each body, which every
  // connection may keep without taking from the shared room (counted with the connection's
  // other buffers), so small bodies are never refused.
  BodyBudget(std::size_t shared, std::size_t own) : free_(shared), own_(own) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t own() const { return own_; }
  // Takes `bytes` of the shared room; false, and nothing taken, when that much is not free.
  bool take(std::size_t bytes);
  void giveBack(std::size_t bytes);

 private:
  std::atomic<std::size_t> free_;
  const std::size_t own_;
};

// One body's room: it grows within the budget and goes back to it when dropped (or reset).
class BodyRoom {
 public:
  BodyRoom() = default;
  explicit BodyRoom(BodyBudget& budget) : budget_(&budget) {}
  ~BodyRoom() { reset(); }
  BodyRoom(BodyRoom&& other) noexcept;
  BodyRoom& operator=(BodyRoom&& other) noexcept;

  // Grows the room to `bytes`; false, and the room unchanged, when the budget lacks what
  // that takes beyond the body's own part. Never shrinks.
  bool growTo(std::size_t bytes);
  std::size_t bytes() const { return bytes_; }
  // Gives the room back; a room without a budget stays empty.
  void reset();

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;  // the room
  std::size_t taken_ = 0;  // of it, from the shared room
};

}  // namespace ingress
