/*
 * Keeps guests in one linked queue per rank and picks which of them makes room at the cap. The
 * links live inside the entries, so nothing is allocated per guest, and an entry must be unlisted
 * before it is destroyed. A guest enters a silent queue, moves to the talking one with its first
 * bytes, and leaves by eviction, removal or showing the token.
 */
#include "api/guest_list.h"

#include <algorithm>

namespace ingress {

GuestListCore::Placed GuestListCore::place(GuestPlace& entry, const PeerAddress& peer, bool atCap) {
  if (entry.listed_) return {};
  const bool fromKnown = known(peer);
  Placed placed;
  if (atCap) {
    // A stranger makes room among strangers only.
    const Rank last = fromKnown ? kKnownTalking : kStrangerTalking;
    GuestPlace* room = nullptr;
    // Ranks ascend in the order guests make room: a stranger searches 0 and 1, a known address 0
    // to 3.
    for (int rank = kStrangerSilent; rank <= last && room == nullptr; ++rank) {
      room = queues_[rank].oldest;
    }
    if (room == nullptr) return {.admitted = false};
    unlink(*room);
    placed.evicted = room;
  }
  entry.peer_ = peer;
  link(entry, fromKnown ? kKnownSilent : kStrangerSilent);
  return placed;
}

void GuestListCore::sentFirstBytes(GuestPlace& entry) {
  MutexLock lock(mu_);
  if (!entry.listed_ || (entry.rank_ != kStrangerSilent && entry.rank_ != kKnownSilent)) return;
  // Each talking rank directly follows its silent one in the enum: 0 becomes 1, 2 becomes 3.
  const auto talking = static_cast<Rank>(entry.rank_ + 1);
  unlink(entry);
  link(entry, talking);
}

void GuestListCore::remove(GuestPlace& entry) {
  MutexLock lock(mu_);
  if (entry.listed_) unlink(entry);
}

void GuestListCore::trusted(GuestPlace& entry) {
  MutexLock lock(mu_);
  if (entry.listed_) unlink(entry);
  if (entry.peer_ == PeerAddress{}) return;
  // The most recent first: an address seen again moves to the front.
  auto at = std::find(knownAddresses_.begin(), knownAddresses_.end(), entry.peer_);
  if (at == knownAddresses_.end()) {
    // With all 16 slots in use, the last one, shown longest ago, is overwritten.
    if (knownAddresses_.size() < kKnownAddresses) knownAddresses_.emplace_back();
    at = knownAddresses_.end() - 1;
    *at = entry.peer_;
  }
  // Those ahead of it move back by one: A B C with C shown again becomes C A B.
  std::rotate(knownAddresses_.begin(), at, at + 1);
}

bool GuestListCore::known(const PeerAddress& peer) const {
  return peer != PeerAddress{} &&
         std::find(knownAddresses_.begin(), knownAddresses_.end(), peer) != knownAddresses_.end();
}

void GuestListCore::link(GuestPlace& entry, Rank rank) {
  Queue& queue = queues_[rank];
  entry.rank_ = rank;
  entry.older_ = queue.newest;
  entry.newer_ = nullptr;
  (queue.newest != nullptr ? queue.newest->newer_ : queue.oldest) = &entry;
  queue.newest = &entry;
  entry.listed_ = true;
}

// Needs a listed entry whose rank_ still names its queue, so it runs before link() sets a new
// rank.
void GuestListCore::unlink(GuestPlace& entry) {
  Queue& queue = queues_[entry.rank_];
  (entry.older_ != nullptr ? entry.older_->newer_ : queue.oldest) = entry.newer_;
  (entry.newer_ != nullptr ? entry.newer_->older_ : queue.newest) = entry.older_;
  entry.older_ = entry.newer_ = nullptr;
  entry.listed_ = false;
}

}  // namespace ingress
