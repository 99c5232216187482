#include "api/guest_list.h"

namespace ingress {

void GuestList::add(GuestEntry& entry) {
  MutexLock lock(mu_);
  if (entry.listed_) return;
  entry.id_.serial = nextSerial_++;
  entry.older_ = newest_;
  entry.newer_ = nullptr;
  if (newest_ != nullptr) {
    newest_->newer_ = &entry;
  } else {
    oldest_ = &entry;
  }
  newest_ = &entry;
  entry.listed_ = true;
}

void GuestList::remove(GuestEntry& entry) {
  MutexLock lock(mu_);
  if (entry.listed_) unlink(entry);
}

std::optional<GuestID> GuestList::takeOldest() {
  MutexLock lock(mu_);
  if (oldest_ == nullptr) return std::nullopt;
  GuestEntry& entry = *oldest_;
  unlink(entry);
  return entry.id_;
}

void GuestList::unlink(GuestEntry& entry) {
  (entry.older_ != nullptr ? entry.older_->newer_ : oldest_) = entry.newer_;
  (entry.newer_ != nullptr ? entry.newer_->older_ : newest_) = entry.older_;
  entry.older_ = entry.newer_ = nullptr;
  entry.listed_ = false;
}

}  // namespace ingress
