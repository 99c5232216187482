#include "support/e2e.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ingress::test {

// mkdtemp replaces the X's in place, so the pattern is a mutable string and path_ is taken from it
// afterwards. An empty TMPDIR counts as unset.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ingress-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// The error_code overload keeps the destructor from throwing on a file system error; what cannot
// be removed stays behind.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A file that is missing or cannot be opened reads as "", the same as an empty one; peakMemoryKiB
// turns that into -1.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mode is set by chmod after the file is closed, so the umask does not narrow it and a file
// that already existed gets it too.
void writeText(const std::string& path, std::string_view text, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  chmod(path.c_str(), mode);
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool pathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The condition is tested before the clock, so it runs at least once even with a zero limit. The
// pause between tests means the wait can pass the limit by about 100 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Unlike pathExists this follows symbolic links. The mask keeps the setuid, setgid and sticky bits
// along with the permissions; 0 also stands for a path that cannot be examined.
mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Only standard output is collected, unless the command redirects the rest, and the exit status is
// dropped: a command that fails silently looks like one with nothing to say.
std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Binding to port 0 makes the kernel pick a port, which getsockname reads back. The socket is
// closed before returning so that the program under test can bind the port itself.
unsigned short freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

int connectTCP(unsigned short port, const char* source) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source != nullptr) {
    // The port is chosen at connect, per destination: a flood is not held to one port range
    // per source address.
    const int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Counts the entries of /proc/<pid>/fd, or gives -1 if they cannot be listed. For the calling
// process itself the count includes the descriptor that the listing holds open.
int openDescriptors(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return -1;
  int count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++count;
  }
  return count;
}

// The value follows the six characters of "VmHWM:"; atol skips the blanks and stops at the unit,
// so "VmHWM:   5120 kB" gives 5120. -1 means that the line was not there.
long peakMemoryKiB(pid_t pid) {
  std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The state letter follows the command name, which is in parentheses and may itself contain ") ".
// Searching from the end handles that: "42 (a) b) S 1" yields S. A zombie counts as not running,
// though its /proc entry still exists.
bool processRunning(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t state = stat.rfind(") ");
  return state != std::string::npos && stat.compare(state + 2, 1, "Z") != 0;
}

// Overlapping copies count separately: "aa" occurs twice in "aaa". nullopt means that nothing
// could be searched, which a test must not take for zero copies found. Opening another process's
// memory needs ptrace rights over it.
std::optional<std::size_t> occurrencesInMemory(pid_t pid, std::string_view needle) {
  // Larger mappings are reservations (a sanitizer's shadow memory), not data the process wrote.
  constexpr unsigned long kLargestRegion = 1ul << 30;
  constexpr std::size_t kChunk = 1 << 20;
  if (needle.empty()) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::istringstream maps(readText(proc + "/maps"));
  const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return std::nullopt;
  std::size_t found = 0;
  bool readAny = false;
  std::string data;
  for (std::string line; std::getline(maps, line);) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3 || perms[0] != 'r') continue;
    if (hi - lo > kLargestRegion) continue;
    // Read in chunks; the last needle.size() - 1 bytes of one chunk lead the next, so a copy
    // across a chunk boundary is found once.
    std::size_t kept = 0;
    for (unsigned long at = lo; at < hi;) {
      const std::size_t want = std::min<unsigned long>(kChunk, hi - at);
      data.resize(kept + want);
      const ssize_t n = ::pread(mem, data.data() + kept, want, static_cast<off_t>(at));
      if (n <= 0) break;  // e.g. [vvar]
      readAny = true;
      const std::string_view region(data.data(), kept + static_cast<std::size_t>(n));
      for (std::size_t i = region.find(needle); i != std::string_view::npos;
           i = region.find(needle, i + 1)) {
        ++found;
      }
      // With a 4-byte needle, 3 bytes are carried over: too few to hold a whole copy, so none is
      // counted twice. The minimum covers a region shorter than that, and memmove allows the two
      // ranges to overlap.
      kept = std::min(region.size(), needle.size() - 1);
      std::memmove(data.data(), region.data() + region.size() - kept, kept);
      at += static_cast<unsigned long>(n);
    }
  }
  ::close(mem);
  if (!readAny) return std::nullopt;
  return found;
}

// Splits at the first '=', so a value may contain more of them: "A=b=c" becomes A with "b=c".
Env currentEnv() {
  Env env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// posix_spawn does not search PATH, so argv[0] must be a path to the program. The child sees only
// `env`, with nothing inherited from this process unless the caller puts it there, as with
// currentEnv().
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Env& env,
                           const std::string& outPath, const std::string& errPath) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  // The pointers are taken only once envText is complete, since growing that vector could move its
  // strings and leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Reading standard input gives end of file at once, so a child cannot hang waiting for a
  // terminal. The two output files are emptied at each start.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn returns the error number rather than setting errno, hence strerror(rc) below.
  const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
  // Without a status the child has not been reaped here, so its pid still belongs to it and can be
  // killed. The wait that follows collects it so that no zombie remains.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    waitExit(10s);
  }
}

// The status is kept once collected, because a child can be reaped only once and a second waitpid
// would fail. Death by a signal is reported as a shell does: SIGKILL, number 9, gives 137. A zero
// limit polls once.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int ws = 0;
    const pid_t r = waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// This also reaps a child that has ended and stores its status, so a later waitExit returns at
// once.
bool ChildProcess::running() { return !waitExit(0ms).has_value(); }

void ChildProcess::signal(int sig) {
  // After reaping, the pid may be given to another process, so nothing is sent once the status is
  // known.
  if (!status_) ::kill(pid_, sig);
}

// The panel counts as started when its panel-url file appears; the URL and token are read only
// after that. If it exits first or takes over 30 seconds, the exception carries its error log.
DevPanel::DevPanel(const std::vector<std::string>& extraArgs) {
  std::vector<std::string> argv{INGRESS_DEVPANEL_PATH, "--state", dir_.path(), "--record",
                                recordFile()};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  proc_ = std::make_unique<ChildProcess>(argv, currentEnv(), dir_ / "out.log", dir_ / "err.log");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!pathExists(dir_ / "panel-url")) {
    if (!proc_->running() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("devpanel did not start: " + readText(dir_ / "err.log"));
    }
    std::this_thread::sleep_for(10ms);
  }
  url_ = readText(dir_ / "panel-url");
  token_ = readText(dir_ / "token");
}

// The file is read afresh on each call, so later calls include requests recorded since. Blank
// lines are left out.
std::vector<std::string> DevPanel::recorded() const {
  std::vector<std::string> lines;
  std::istringstream in(readText(recordFile()));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Builds the environment in layers: this process's own, then the fixture's settings, then
// `overrides`, which win. The port is picked first because NODE_API_ADDR contains it;
// waitListening keeps polling that port even if an override moves the address.
Daemon::Daemon(const DevPanel& panel, const Env& overrides, const std::vector<std::string>& args,
               const std::vector<std::string>& launcher) {
  port_ = freePort();
  Env env = currentEnv();
  env["PANEL_URL"] = panel.url();
  env["NODE_ID"] = kTestNodeID;
  env["DAEMON_KEY"] = kTestDaemonKey;
  env["SEVLO_CONFIG_DIR"] = configDir();
  env["SELF_SIGNED_CERT_DIR"] = certDir();
  env["NODE_STATE_DIR"] = stateDir();
  env["NODE_API_ADDR"] = "127.0.0.1:" + std::to_string(port_);
  env["SSL_CERT_FILE"] = panel.caFile();
  env["STUB_RECORD_DIR"] = recordDir();
  // The stubs directory comes first, so a stub is found before a real program of the same name.
  env["PATH"] = std::string(INGRESS_STUBS_DIR) + ":" + env["PATH"];
  // The systemctl stand-in has no start limit to keep within; tests of the window set it.
  env["SEVLO_RESTART_BURST"] = "0";
  for (const auto& [k, v] : overrides) {
    // An empty override removes the variable altogether, which is how a test starts the daemon
    // without a setting.
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  secrets_ = {kTestDaemonKey, panel.token()};
  start(env, args, launcher);
}

// The daemon gets exactly `env` here: neither this process's variables nor the fixture's defaults
// are added. A nonempty DAEMON_KEY is remembered for the log check in the destructor.
Daemon::Daemon(const Env& env, const std::vector<std::string>& args) {
  if (auto key = env.find("DAEMON_KEY"); key != env.end() && !key->second.empty()) {
    secrets_.push_back(key->second);
  }
  start(env, args);
}

Daemon::~Daemon() {
  // The process has to be gone before the log is read, so that nothing is written after the check.
  // ADD_FAILURE marks the test as failed without throwing, which suits a destructor.
  proc_.reset();
  const std::string text = log();
  for (const std::string& secret : secrets_) {
    if (text.find(secret) != std::string::npos) ADD_FAILURE() << "the daemon logged a secret";
  }
  if (text.find("PRIVATE KEY") != std::string::npos)
    ADD_FAILURE() << "the daemon logged key material";
}

// A launcher's words come before the daemon's path, so the launcher's first word is what gets
// spawned. The pid held is then the launcher's, and it is the daemon's too only if the launcher
// replaces itself by exec.
void Daemon::start(const Env& env, const std::vector<std::string>& args,
                   const std::vector<std::string>& launcher) {
  std::vector<std::string> argv = launcher;
  argv.push_back(INGRESS_DAEMON_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  std::filesystem::create_directories(recordDir());
  proc_ = std::make_unique<ChildProcess>(argv, env, state_ / "daemon.out", state_ / "daemon.err");
}

bool Daemon::waitListening(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A daemon that has exited will not start listening, so the wait ends early instead of using
    // up the limit. Each attempt takes a new socket, as one whose connect failed should not be
    // reused.
    if (!proc_->running()) return false;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::optional<std::string> HTTPResult::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The lengths are compared first because strncasecmp alone would accept a longer name with the
    // same beginning. The first match wins when a header is repeated.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

// A failed connect or handshake does not throw: it fills failure_ and leaves ssl_ null, which the
// other methods test before using the connection.
TLSClient::TLSClient(unsigned short port, const TLSOptions& options) : timeout_(options.timeout) {
  // Writing to a connection the server has closed is an outcome to check, not a reason to die.
  static const bool sigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipeIgnored;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The receive buffer is set before connect because TCP settles its window scale during the
  // handshake.
  if (options.receiveBuffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    failure_ = std::string("connect: ") + std::strerror(errno);
    return;
  }
  // The timeout is split into seconds and microseconds: 1500 ms becomes 1 and 500000. It is set
  // after connect, so it bounds each blocking read and write from the TLS handshake on.
  const timeval tv{static_cast<time_t>(options.timeout.count() / 1000),
                   static_cast<suseconds_t>(options.timeout.count() % 1000 * 1000)};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ctx_ = ctx;
  // The server may close without close_notify; a plain EOF then reads as an orderly end.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (options.minVersion != 0 || options.maxVersion != 0) {
    // Old protocol versions need the lowest security level to be offered at all.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  }
  // A given list replaces the one set above. OpenSSL keeps the TLS 1.3 suites in a separate list,
  // which this one does not touch.
  if (!options.ciphers.empty()) SSL_CTX_set_cipher_list(ctx, options.ciphers.c_str());
  if (!options.tls13Suites.empty()) SSL_CTX_set_ciphersuites(ctx, options.tls13Suites.c_str());
  if (options.minVersion != 0) SSL_CTX_set_min_proto_version(ctx, options.minVersion);
  if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx, options.maxVersion);
  // Without a CA file OpenSSL's client default holds, and the handshake goes on whatever the
  // certificate.
  if (!options.caFile.empty()) {
    SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd_);
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (SSL_connect(ssl) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    failure_ = std::string("handshake: ") + text;
    // ssl_ stays null, so the session is freed here; the context and the socket are left to the
    // destructor.
    SSL_free(ssl);
    return;
  }
  ssl_ = ssl;
}

TLSClient::~TLSClient() {
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  // SSL_set_fd does not hand over ownership of the socket, so it is closed separately. No close
  // alert is sent here; sendAndEnd is the way to end in order.
  if (fd_ >= 0) close(fd_);
}

int TLSClient::peerChainLength() const {
  if (ssl_ == nullptr) return 0;
  // On the client side OpenSSL's chain includes the server's own certificate, so a lone leaf
  // counts as 1.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(static_cast<SSL*>(ssl_));
  return chain == nullptr ? 0 : sk_X509_num(chain);
}

bool TLSClient::send(std::string_view bytes) {
  if (ssl_ == nullptr) return false;
  while (!bytes.empty()) {
    // SSL_write takes an int length, so each call is capped at 1 MiB and the loop moves on by what
    // was accepted. A false result may come after part of the bytes went out.
    const int n = SSL_write(static_cast<SSL*>(ssl_), bytes.data(),
                            static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// nullopt means that the answer is not complete yet, which tells receive to read more. `used` is
// set only on success; bytes beyond it belong to the next answer.
std::optional<HTTPResult> parseAnswer(std::string_view bytes, std::size_t* used) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  HTTPResult r;
  std::istringstream lines{std::string(bytes.substr(0, end))};
  std::getline(lines, r.statusLine);
  if (!r.statusLine.empty() && r.statusLine.back() == '\r') r.statusLine.pop_back();
  // In "HTTP/1.1 200 OK" the code is the three characters from index 9, so the line needs at least
  // 12. A shorter line leaves the status as it was.
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.substr(9, 3).c_str());
  std::size_t length = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    // "content-length" has 14 characters; requiring the colon at 14 rules out shorter names that
    // only begin alike.
    if (strncasecmp(line.c_str(), "content-length", colon) == 0 && colon == 14) {
      length = std::stoul(value);
    }
  }
  // The blank line takes 4 bytes: with the header ending at 40 and a length of 5, 49 bytes are
  // needed. Without a Content-Length the body is taken as empty.
  if (bytes.size() < end + 4 + length) return std::nullopt;
  r.body = bytes.substr(end + 4, length);
  r.raw = bytes.substr(0, end + 4 + length);
  if (used != nullptr) *used = r.raw.size();
  return r;
}

// Runs the client's first handshake step against memory buffers, with no network. The session owns
// both buffers once they are set, so the bytes are copied out before SSL_free releases them.
std::string clientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, "localhost");
  (void)SSL_connect(ssl);  // wants the server's answer; the hello is in `out`
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return hello;
}

std::optional<HTTPResult> TLSClient::receive() {
  if (ssl_ == nullptr) return std::nullopt;
  std::size_t used = 0;
  std::optional<HTTPResult> r;
  while (!(r = parseAnswer(pending_, &used))) {
    char buf[16384];
    const int n = SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  // Only the answer returned is dropped; the start of a following one stays in pending_ for the
  // next call.
  pending_.erase(0, used);
  return r;
}

// True means that the stream ended in order, which through the context's option includes a plain
// EOF; a timeout or reset gives false. Bytes already waiting in pending_ are not added to
// `received`.
bool TLSClient::readUntilClosed(std::string* received) {
  if (ssl_ == nullptr) return false;
  char buf[16384];
  for (;;) {
    const int n = SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf);
    if (n > 0) {
      if (received != nullptr) received->append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // SSL_get_error looks at the error queue, so the queue is cleared only after it.
    const int err = SSL_get_error(static_cast<SSL*>(ssl_), n);
    ERR_clear_error();
    return err == SSL_ERROR_ZERO_RETURN;
  }
}

bool TLSClient::sendAndEnd(std::string_view bytes) {
  if (ssl_ == nullptr) return false;
  const int one = 1;
  // Corking holds back partial segments, so the data, the close alert and the end of the stream
  // can travel together.
  setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
  if (!send(bytes)) return false;
  // SSL_shutdown gives 0 when the alert is sent but the server's has not come, which is enough
  // here. Only the write side is then closed, so an answer can still be read.
  const bool alerted = SSL_shutdown(static_cast<SSL*>(ssl_)) >= 0;
  ERR_clear_error();
  // Ending the stream sends what the cork held.
  return alerted && ::shutdown(fd_, SHUT_WR) == 0;
}

bool TLSClient::readable(std::chrono::milliseconds limit) {
  if (ssl_ == nullptr) return false;
  SSL* ssl = static_cast<SSL*>(ssl_);
  // poll sees only the socket; bytes already decrypted or buffered would go unnoticed without this
  // test.
  if (!pending_.empty() || SSL_pending(ssl) > 0) return true;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A negative timeout would make poll wait for ever, so it is held at 0; a limit already past
    // still gets one look.
    if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
    // What arrived may be records without data (TLS 1.3 session tickets): read without waiting.
    const int flags = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    char buf[16384];
    const int n = SSL_read(ssl, buf, sizeof buf);
    const int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, n);
    fcntl(fd_, F_SETFL, flags);
    if (n > 0) {
      // Testing for data consumes it, so it is kept for receive to parse.
      pending_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (err != SSL_ERROR_WANT_READ) {
      // The end of the connection, or a failure: a read now returns at once. The close alert
      // or error stays for that read to see.
      ERR_clear_error();
      return true;
    }
  }
}

// Sends head, `filler` spaces and tail while also reading, since a server may answer before it has
// taken everything. Doing both in one loop keeps the two sides from blocking on full buffers.
// Returns what was received, earlier leftovers included; `sent` counts the bytes accepted for
// sending.
std::string TLSClient::pushWhileReading(std::string_view head, std::size_t filler,
                                        std::string_view tail, std::size_t* sent) {
  std::string received = std::move(pending_);
  pending_.clear();
  *sent = 0;
  if (ssl_ == nullptr) return received;
  SSL* ssl = static_cast<SSL*>(ssl_);
  // Partial writes let SSL_write return after one record, so the loop gets back to reading in
  // between.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  const std::string chunk(65536, ' ');
  const std::size_t total = head.size() + filler + tail.size();
  bool reading = true;
  bool sending = true;
  while (reading || sending) {
    short events = 0;
    if (reading) {
      char buf[16384];
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        received.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      const int err = SSL_get_error(ssl, n);
      ERR_clear_error();
      if (err == SSL_ERROR_WANT_READ) {
        events |= POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        events |= POLLOUT;
      } else {
        reading = false;  // closed, in order or not
      }
    }
    if (sending && *sent < total) {
      std::string_view part;
      if (*sent < head.size()) {
        part = head.substr(*sent);
      } else if (*sent < head.size() + filler) {
        // The offset in the chunk does not matter, as it holds only spaces. With a 100-byte head
        // and 100000 of filler, once 65636 bytes are sent the part is the remaining 34464. After a
        // write that must wait, `sent` is unchanged and the same part is offered again, as OpenSSL
        // requires.
        part =
            std::string_view(chunk).substr(0, std::min(chunk.size(), head.size() + filler - *sent));
      } else {
        part = tail.substr(*sent - head.size() - filler);
      }
      const int n = SSL_write(ssl, part.data(), static_cast<int>(part.size()));
      if (n > 0) {
        *sent += static_cast<std::size_t>(n);
        continue;
      }
      const int err = SSL_get_error(ssl, n);
      ERR_clear_error();
      if (err == SSL_ERROR_WANT_WRITE) {
        events |= POLLOUT;
      } else if (err == SSL_ERROR_WANT_READ) {
        events |= POLLIN;
      } else {
        sending = false;  // the server stopped taking bytes
      }
    } else {
      // All has been sent, or sending had already stopped; the loop goes on until reading ends
      // too.
      sending = false;
    }
    // Neither direction is waiting for the socket, so the loop condition decides instead of poll.
    if (events == 0) continue;
    pollfd p{fd_, events, 0};
    // The timeout bounds each wait without progress, not the whole exchange.
    if (poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) break;
  }
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  return received;
}

// Opens a new connection for each call and asks the server to close it. An empty token leaves out
// the Authorization header, while Content-Length is sent even for an empty body. nullopt covers a
// failed connection, a failed send and an incomplete answer alike.
std::optional<HTTPResult> request(unsigned short port, std::string_view method,
                                  std::string_view path, std::string_view token,
                                  std::string_view body, std::chrono::milliseconds timeout) {
  TLSClient client(port, {.timeout = timeout});
  if (!client.connected()) return std::nullopt;
  std::string req =
      std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + std::string(token) + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  req += body;
  if (!client.send(req)) return std::nullopt;
  return client.receive();
}

}  // namespace ingress::test
