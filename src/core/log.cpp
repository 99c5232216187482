#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "core/mutex.h"

namespace ingress {
namespace {

Mutex logMutex;
int logFd GUARDED_BY(logMutex) = STDERR_FILENO;

// Writes all of `data`, resuming after partial writes and signals. A failing log has
// nowhere to report to, so other errors end the attempt silently.
void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void logPrint(std::string_view text) {
  // localtime_r is not required to look at TZ itself.
  static std::once_flag tzOnce;
  std::call_once(tzOnce, [] { ::tzset(); });

  MutexLock lock(logMutex);
  // The clock is read under the lock so that entries appear in time order.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char prefix[64];
  int len =
      std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string entry;
  entry.reserve(static_cast<std::size_t>(len) + text.size() + 1);
  entry.append(prefix, static_cast<std::size_t>(len)).append(text);
  if (text.empty() || text.back() != '\n') entry.push_back('\n');
  writeAll(logFd, entry.data(), entry.size());
}

void logFatal(std::string_view text) {
  logPrint(text);
  // exit rather than _exit: the entry is already written by write(2), and standard output
  // (the only buffered stream in use) still gets flushed.
  std::exit(1);
}

void logAndExitNow(std::string_view text, int status) {
  // Threads that fail at the same moment: the first one's entry is the last word.
  static std::mutex ending;
  ending.lock();
  logPrint(text);
  ::_exit(status);
}

int setLogDescriptor(int fd) {
  MutexLock lock(logMutex);
  int old = logFd;
  logFd = fd;
  return old;
}

}  // namespace ingress
