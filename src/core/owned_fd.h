// A file descriptor with one owner, closed when the owner goes: error paths need no close of
// their own.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ingress {

class OwnedFD {
 public:
  OwnedFD() = default;
  // Takes `fd`; a negative value owns nothing.
  explicit OwnedFD(int fd) : fd_(fd) {}
  ~OwnedFD() { (void)close(); }
  OwnedFD(OwnedFD&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFD& operator=(OwnedFD&& other) noexcept {
    if (this != &other) {
      (void)close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFD(const OwnedFD&) = delete;
  OwnedFD& operator=(const OwnedFD&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Closes the descriptor now: 0, or the errno of a failed close(2) (after a write, that can
  // be the write's own failure). Owns nothing afterwards, either way.
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace ingress
