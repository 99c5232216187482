#include "metrics/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ingress {
namespace {

std::optional<std::string> readProcText(const char* path) {
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
  std::fclose(f);
  return text;
}

// The boot time in seconds since the epoch ("btime" of /proc/stat).
std::optional<double> bootTime() {
  const auto text = readProcText("/proc/stat");
  if (!text) return std::nullopt;
  const std::size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text->c_str() + at + 7, nullptr);
}

double openDescriptorCount() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the listing's own descriptor
}

}  // namespace

std::optional<ProcessStats> readProcessStats() {
  const auto stat = readProcText("/proc/self/stat");
  const auto boot = bootTime();
  if (!stat || !boot) return std::nullopt;
  // The command name (field 2) may hold spaces and parentheses: fields are counted after its
  // last ")". Field 3 (state) comes first there.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* p = stat->c_str() + close + 1;
  unsigned long long field[23] = {};  // fields 3..25, by number - 3
  for (int i = 0; i < 23; ++i) {
    while (*p == ' ') ++p;
    char* end = nullptr;
    field[i] = std::strtoull(p, &end, 10);
    if (i == 0) {  // the state is a letter
      end = const_cast<char*>(p) + 1;
    }
    if (end == p) return std::nullopt;
    p = end;
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  ProcessStats s;
  s.cpuSeconds = static_cast<double>(field[14 - 3] + field[15 - 3]) / ticks;  // utime, stime
  s.startTime = *boot + static_cast<double>(field[22 - 3]) / ticks;           // starttime
  s.virtualBytes = static_cast<double>(field[23 - 3]);                        // vsize
  s.residentBytes = static_cast<double>(field[24 - 3]) * page;                // rss, pages
  s.openDescriptors = openDescriptorCount();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    s.descriptorLimit = static_cast<double>(limit.rlim_cur);
  }
  return s;
}

}  // namespace ingress
