// The connections that have not shown the token yet ("guests"), across the event loops: at the
// connection cap, one of them makes room for a new connection. Which one: first the guests
// from addresses that have not shown the token lately ("strangers"), then those from addresses
// that have ("known": the panel's), and of each, those that have sent nothing yet before those
// that have; among equals, the one open longest. A stranger never makes a known address's
// guest close. So a flood from one source, however fast, closes its own silent connections
// first, while the panel's new connection, which sends its TLS hello at once and comes from a
// known address, waits for its request in peace.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace ingress {

class ConnectionTrack;
struct LoopState;

// A client's IP address: IPv6, or IPv4 in its IPv4-mapped IPv6 form. All zeros: unknown.
using PeerAddress = std::array<unsigned char, 16>;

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
  // The rest: the list's mutex guards it.
  GuestEntry* older_ = nullptr;
  GuestEntry* newer_ = nullptr;
  bool listed_ = false;
  std::uint8_t rank_ = 0;  // a GuestList::Rank
  PeerAddress peer_{};
};

// Thread-safe: every loop lists and unlists its own connections; any loop makes room.
class GuestList {
 public:
  // How many addresses that showed the token are remembered: the most recent ones.
  static constexpr std::size_t kKnownAddresses = 16;

  struct Admission {
    bool admitted = true;          // false: no guest may make room; the new one is closed
    std::optional<GuestID> evict;  // the guest that makes room (already unlisted)
  };
  // Lists `entry`, a new connection from `peer`, as the newest guest that has sent nothing.
  // With `atCap`, another guest makes room first (the order above); when none may (no guest,
  // or a stranger meeting known guests only), `entry` is not listed and the answer says so.
  // The guest named may end at any time after: its owning loop checks that it is still there
  // (by serial) before closing it.
  Admission admit(GuestEntry& entry, const PeerAddress& peer, bool atCap);
  // The guest has sent its first bytes.
  void sentFirstBytes(GuestEntry& entry);
  // Unlists `entry`; nothing when it is not listed (taken to make room, or never listed).
  void remove(GuestEntry& entry);
  // The connection showed the token: unlisted for good, and its address is known from now on.
  void trusted(GuestEntry& entry);

 private:
  // The order in which guests make room.
  enum Rank : std::uint8_t { kStrangerSilent, kStrangerTalking, kKnownSilent, kKnownTalking };
  struct Queue {
    GuestEntry* oldest = nullptr;
    GuestEntry* newest = nullptr;
  };

  bool known(const PeerAddress& peer) const REQUIRES(mu_);
  void link(GuestEntry& entry, Rank rank) REQUIRES(mu_);
  void unlink(GuestEntry& entry) REQUIRES(mu_);

  Mutex mu_;
  std::uint64_t nextSerial_ GUARDED_BY(mu_) = 1;
  std::array<Queue, 4> queues_ GUARDED_BY(mu_);
  std::vector<PeerAddress> knownAddresses_ GUARDED_BY(mu_);  // the most recent first
};

}  // namespace ingress
