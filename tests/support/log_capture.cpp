/*
 * Points the log at an unlinked temporary file and reads that file back, whole or cut into
 * entries. entries() works on what text() returns, and hasLogPrefix decides where an entry begins.
 * Nested captures must end in reverse order, since each puts back the descriptor it found.
 */
#include "support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/log.h"

namespace ingress {

LogCapture::LogCapture() {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ingress-log-XXXXXX";
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("LogCapture: cannot create " + pattern);
  // The file lives only as long as the descriptor.
  ::unlink(pattern.c_str());
  previous_ = setLogDescriptor(fd_);
}

LogCapture::~LogCapture() {
  // The log moves back before the close, so it never holds a closed descriptor.
  setLogDescriptor(previous_);
  ::close(fd_);
}

std::string LogCapture::text() const {
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    // pread leaves the file offset alone, so reading does not shift where the next log write
    // lands.
    ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

std::vector<std::string> LogCapture::entries() const {
  const std::string all = text();
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t eol = all.find('\n', pos);
    std::size_t next = eol == std::string::npos ? all.size() : eol + 1;
    std::string_view line(all.data() + pos, next - pos);
    // A line without a prefix continues the entry before it; at the very start it becomes an entry
    // itself.
    if (hasLogPrefix(line) || out.empty()) {
      out.emplace_back(hasLogPrefix(line) ? line.substr(kLogPrefixSize) : line);
    } else {
      out.back().append(line);
    }
    pos = next;
  }
  return out;
}

bool hasLogPrefix(std::string_view line) {
  static constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool ok = kShape[i] == '0' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

}  // namespace ingress
