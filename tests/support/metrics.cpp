/*
 * Talks to a listener over plain TCP, has a script turn the metrics text into samples, and counts
 * a process's listening sockets from /proc. scrapeMetrics builds on plainHTTP, which parses what
 * plainExchange received. parseMetrics needs only the text and can be used on its own.
 */
#include "support/metrics.h"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace ingress::test {

std::string plainExchange(unsigned short port, std::string_view requestText) {
  const int fd = connectTCP(port);
  if (fd < 0) return "";
  // Ten seconds for each recv, not for the whole exchange; when they pass, what came so far is
  // returned as if the server had closed.
  const timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < requestText.size()) {
    const ssize_t n =
        ::send(fd, requestText.data() + sent, requestText.size() - sent, MSG_NOSIGNAL);
    // A failed send only ends the sending: an answer the server gave before closing is still read
    // below.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string received;
  char chunk[16384];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) received.append(chunk, n);
  ::close(fd);
  return received;
}

std::optional<HTTPResult> plainHTTP(unsigned short port, std::string_view requestText) {
  return parseAnswer(plainExchange(port, requestText));
}

std::string scrapeMetrics(unsigned short port) {
  auto r = plainHTTP(port, "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n");
  return r && r->status == 200 ? r->body : "";
}

std::optional<std::map<std::string, double>> parseMetrics(const std::string& text) {
  TempDir dir;
  writeText(dir / "metrics.txt", text);
  // The shell echoes "parsed" only when the script succeeds, which tells a text without samples
  // from one that does not parse.
  const std::string out = commandOutput(std::string(INGRESS_SUPPORT_DIR) + "/metrics_samples.py <" +
                                        (dir / "metrics.txt") + " && echo parsed");
  if (!out.ends_with("parsed\n")) return std::nullopt;
  std::map<std::string, double> samples;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The last space separates the value, because label values may hold spaces themselves. The
    // closing "parsed" line has none and is skipped.
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

int listeningSockets(pid_t pid) {
  // Socket inodes in the LISTEN state (0A) on this host.
  std::set<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A") listening.insert(inode);
    }
  }
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return -1;
  // A socket may be held through several descriptors (one per event loop).
  std::set<std::string> held;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    // "socket:[12345]"
    if (ec || !target.starts_with("socket:[")) continue;
    // For "socket:[12345]", 14 characters, this takes 14 - 9 = 5 characters from position 8:
    // "12345".
    const std::string inode = target.substr(8, target.size() - 9);
    if (listening.contains(inode)) held.insert(inode);
  }
  return static_cast<int>(held.size());
}

}  // namespace ingress::test
