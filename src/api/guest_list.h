// The connections that have not shown the token yet ("guests"), in the order they came, across
// the event loops: at the connection cap, the one open longest makes room for a new one.
#pragma once

#include <cstdint>
#include <optional>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace ingress {

class ConnectionTrack;
struct LoopState;

// Which connection a guest is, and where it lives.
struct GuestID {
  ConnectionTrack* track = nullptr;
  LoopState* loop = nullptr;  // the event loop that owns the connection
  std::uint64_t serial = 0;   // tells the connection from a later one at the same address
};

class GuestList;

// A connection's place in the list, held by the connection.
class GuestEntry {
 public:
  GuestEntry(ConnectionTrack& track, LoopState& loop) : id_{&track, &loop, 0} {}
  GuestEntry(const GuestEntry&) = delete;
  GuestEntry& operator=(const GuestEntry&) = delete;
  // Set once the entry was first listed; read on the owning loop.
  std::uint64_t serial() const { return id_.serial; }

 private:
  friend class GuestList;
  GuestID id_;
  GuestEntry* older_ = nullptr;  // the links and the flag: the list's mutex guards them
  GuestEntry* newer_ = nullptr;
  bool listed_ = false;
};

// Thread-safe: every loop adds and removes its own connections; any loop takes the oldest.
class GuestList {
 public:
  // Lists `entry` as the newest guest, with a serial of its own.
  void add(GuestEntry& entry);
  // Unlists `entry`; nothing when it is not listed (taken as the oldest, or never added).
  void remove(GuestEntry& entry);
  // Unlists the guest open longest and names it; nullopt when there is none. The connection
  // may end at any time after: its owning loop checks that it is still there (by serial)
  // before acting on it.
  std::optional<GuestID> takeOldest();

 private:
  void unlink(GuestEntry& entry) REQUIRES(mu_);

  Mutex mu_;
  std::uint64_t nextSerial_ GUARDED_BY(mu_) = 1;
  GuestEntry* oldest_ GUARDED_BY(mu_) = nullptr;
  GuestEntry* newest_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace ingress
