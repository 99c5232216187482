// Test helper: sends the daemon's log to a private temporary file for the lifetime of the
// object, so a test can look at exactly what was logged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ingress {

class LogCapture {
 public:
  // Redirects the log; the destructor restores the previous descriptor.
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since construction, byte for byte.
  std::string text() const;

  // The logged entries without their time prefix. An entry starts at each line that begins
  // with a "YYYY/MM/DD HH:MM:SS " prefix and runs to the next one.
  std::vector<std::string> entries() const;

 private:
  int fd_ = -1;
  int previous_ = -1;
};

// True when `line` begins with a log time prefix ("YYYY/MM/DD HH:MM:SS ").
bool hasLogPrefix(std::string_view line);

inline constexpr std::size_t kLogPrefixSize = 20;

}  // namespace ingress
