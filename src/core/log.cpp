#include "core/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "core/mutex.h"

namespace ingress {
namespace {

Mutex logMutex;
int logFd GUARDED_BY(logMutex) = STDERR_FILENO;
// Whether logFd is the journal's stream; looked at with the first entry and at each change of
// descriptor (the environment does not change once the daemon runs).
std::optional<bool> toJournal GUARDED_BY(logMutex);

// True when `fd` is the stream the service manager connected to the journal: JOURNAL_STREAM
// holds its "<device>:<inode>".
bool isJournalStream(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (named == nullptr) return false;
  const std::string_view text(named);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  const auto [deviceEnd, deviceError] = std::from_chars(text.data(), text.data() + colon, device);
  const auto [inodeEnd, inodeError] =
      std::from_chars(text.data() + colon + 1, text.data() + text.size(), inode);
  if (deviceError != std::errc() || deviceEnd != text.data() + colon || inodeError != std::errc() ||
      inodeEnd != text.data() + text.size()) {
    return false;
  }
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// `entry` (whole lines) with every line marked by `priority` as the journal reads it: journald
// stores each line as an entry of its own, so each carries the mark.
std::string markedForJournal(std::string_view entry, LogPriority priority) {
  const char mark[] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
  std::string out;
  out.reserve(entry.size() + 3 * 4);
  std::size_t at = 0;
  while (at < entry.size()) {
    const std::size_t end = entry.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? entry.size() : end + 1;
    out.append(mark, sizeof mark).append(entry.substr(at, next - at));
    at = next;
  }
  return out;
}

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

void logPrint(std::string_view text, LogPriority priority) {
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
  if (!toJournal) toJournal = isJournalStream(logFd);
  if (*toJournal) entry = markedForJournal(entry, priority);
  writeAll(logFd, entry.data(), entry.size());
}

void logFatal(std::string_view text, int status) {
  logPrint(text, LogPriority::kFatal);
  // exit rather than _exit: the entry is already written by write(2), and standard output
  // (the only buffered stream in use) still gets flushed.
  std::exit(status);
}

void logAndExitNow(std::string_view text, int status, LogPriority priority) {
  // Threads that fail at the same moment: the first one's entry is the last word.
  static std::mutex ending;
  ending.lock();
  logPrint(text, priority);
  ::_exit(status);
}

int setLogDescriptor(int fd) {
  MutexLock lock(logMutex);
  int old = logFd;
  logFd = fd;
  toJournal = isJournalStream(fd);
  return old;
}

}  // namespace ingress
