// The connections that have not shown the token yet ("guests"), across the event loops: at the
// connection cap, one of them makes room for a new connection. Which one: first the guests
// from addresses that have not shown the token lately ("strangers"), then those from addresses
// that have ("known": the panel's), and of each, those that have sent nothing yet before those
// that have; among equals, the one open longest. A stranger never makes a known address's
// guest close. So a flood from one source, however fast, closes its own silent connections
// first, while the panel's new connection, which sends its TLS hello at once and comes from a
// known address, waits for its request in peace.
//
// What a guest is, and how it is closed, is the server's: `GuestList<Id>` names the guest that
// makes room by its `Id`. The node API's guests live on several loops (api/connection); the
// metrics listener's live on one and are all silent strangers, so there the oldest makes room
// (api/metrics_connection).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace ingress {

// A client's IP address: IPv6, or IPv4 in its IPv4-mapped IPv6 form. All zeros: unknown.
using PeerAddress = std::array<unsigned char, 16>;

class GuestListCore;

// A connection's place in a guest list, whatever the connection is (GuestEntry below).
class GuestPlace {
 public:
  GuestPlace() = default;
  GuestPlace(const GuestPlace&) = delete;
  GuestPlace& operator=(const GuestPlace&) = delete;

 private:
  friend class GuestListCore;
  // The list's mutex guards all of it.
  GuestPlace* older_ = nullptr;
  GuestPlace* newer_ = nullptr;
  bool listed_ = false;
  std::uint8_t rank_ = 0;  // a GuestListCore::Rank
  PeerAddress peer_{};
};

// A connection's place in the list, held by the connection, with which connection it is: the
// id the list gives out when the connection is to make room. Fixed when the entry is made.
template <class Id>
class GuestEntry : public GuestPlace {
 public:
  explicit GuestEntry(const Id& id) : id_(id) {}
  const Id& id() const { return id_; }

 private:
  const Id id_;
};

// The list without what a guest is: the order, the known addresses and the lock.
// Thread-safe: every loop lists and unlists its own connections; any loop makes room.
class GuestListCore {
 public:
  // How many addresses that showed the token are remembered: the most recent ones.
  static constexpr std::size_t kKnownAddresses = 16;

  // The guest has sent its first bytes.
  void sentFirstBytes(GuestPlace& entry);
  // Unlists `entry`; nothing when it is not listed (taken to make room, or never listed).
  void remove(GuestPlace& entry);
  // The connection showed the token: unlisted for good, and its address is known from now on.
  void trusted(GuestPlace& entry);

 protected:
  struct Placed {
    bool admitted = true;
    GuestPlace* evicted = nullptr;  // the guest that makes room, already unlisted
  };
  // GuestList::admit without the id: the guest that makes room is named by its place, valid
  // only while the mutex is held.
  Placed place(GuestPlace& entry, const PeerAddress& peer, bool atCap) REQUIRES(mu_);

  Mutex mu_;

 private:
  // The order in which guests make room.
  enum Rank : std::uint8_t { kStrangerSilent, kStrangerTalking, kKnownSilent, kKnownTalking };
  struct Queue {
    GuestPlace* oldest = nullptr;
    GuestPlace* newest = nullptr;
  };

  bool known(const PeerAddress& peer) const REQUIRES(mu_);
  void link(GuestPlace& entry, Rank rank) REQUIRES(mu_);
  void unlink(GuestPlace& entry) REQUIRES(mu_);

  std::array<Queue, 4> queues_ GUARDED_BY(mu_);
  std::vector<PeerAddress> knownAddresses_ GUARDED_BY(mu_);  // the most recent first
};

// The guest list of one server, whose guests are named by `Id` (copied out).
template <class Id>
class GuestList : public GuestListCore {
 public:
  struct Admission {
    bool admitted = true;     // false: no guest may make room; the new one is closed
    std::optional<Id> evict;  // the guest that makes room (already unlisted)
  };
  // Lists `entry`, a new connection from `peer`, as the newest guest that has sent nothing.
  // With `atCap`, another guest makes room first (the order above); when none may (no guest,
  // or a stranger meeting known guests only), `entry` is not listed and the answer says so.
  // When guests live on several threads, the one named may end at any time after: its own
  // thread closes it, once it found it still open (api/connection does so by serial).
  Admission admit(GuestEntry<Id>& entry, const PeerAddress& peer, bool atCap) {
    MutexLock lock(mu_);
    const Placed placed = place(entry, peer, atCap);
    if (placed.evicted == nullptr) return {.admitted = placed.admitted};
    // Every place this list holds is a GuestEntry<Id> (only admit lists one). The id is copied
    // with the mutex held: once it is released, the guest's owner may end it.
    return {.evict = static_cast<const GuestEntry<Id>&>(*placed.evicted).id()};
  }
};

}  // namespace ingress
