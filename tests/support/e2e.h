// Driving the built daemon and the development panel as processes, and talking to the daemon
// over TLS byte for byte.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ingress::test {

using namespace std::chrono_literals;

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string readText(const std::string& path);
void writeText(const std::string& path, std::string_view text, mode_t mode = 0644);
bool pathExists(const std::string& path);
mode_t fileMode(const std::string& path);  // permission bits
// Standard output of a shell command line.
std::string commandOutput(const std::string& command);

// Waits in real time, looking every 100 ms, until `done` holds (true) or `limit` has passed
// (false).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short freePort();

// A plain TCP connection to 127.0.0.1:port, from the IPv4 address `source` when given (any
// of 127.0.0.0/8 reaches the daemon), or -1. The caller closes it.
int connectTCP(unsigned short port, const char* source = nullptr);

// What a running process holds: its open descriptors (entries of /proc/<pid>/fd) and its
// peak resident set size (VmHWM, KiB); -1 when the process cannot be read.
int openDescriptors(pid_t pid);
long peakMemoryKiB(pid_t pid);
// True while `pid` runs: it exists and is no zombie.
bool processRunning(pid_t pid);
// How often `needle` occurs in the readable memory of a running process (/proc/<pid>/mem);
// nullopt when that memory cannot be read (no ptrace access here).
std::optional<std::size_t> occurrencesInMemory(pid_t pid, std::string_view needle);

// Environment as a map: this process's own, with changes.
using Env = std::map<std::string, std::string>;
Env currentEnv();

// A child process with its standard output and error in files; killed when destroyed.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const Env& env, const std::string& outPath,
               const std::string& errPath);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status, or 128 + signal number; nullopt while it still runs after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit = 10s);
  bool running();
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The development panel in a folder of its own.
class DevPanel {
 public:
  explicit DevPanel(const std::vector<std::string>& extraArgs = {});
  std::string url() const { return url_; }
  std::string caFile() const { return dir_ / "ca.pem"; }
  std::string token() const { return token_; }
  std::string recordFile() const { return dir_ / "requests.jsonl"; }
  // The requests recorded so far, one JSON text per request.
  std::vector<std::string> recorded() const;
  std::string output() const { return readText(dir_ / "out.log"); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
  std::string url_;
  std::string token_;
};

inline constexpr const char* kTestNodeID = "node-e2e";
inline constexpr const char* kTestDaemonKey = "dk-secret-e2e-4f1c9a";

// The daemon with settings that point into a state folder of its own, trusting `panel`'s CA,
// with the test stubs first on PATH and no restart window (SEVLO_RESTART_BURST=0).
class Daemon {
 public:
  // `env` entries override the defaults; an empty value removes the variable. A `launcher`
  // runs the daemon: its words come first, then the daemon's path and `args`.
  explicit Daemon(const DevPanel& panel, const Env& env = {},
                  const std::vector<std::string>& args = {},
                  const std::vector<std::string>& launcher = {});
  // Starts with exactly `env` (tests of start-up failures).
  Daemon(const Env& env, const std::vector<std::string>& args);
  // Stops the daemon and checks that its log never showed a secret: the daemon key, the node
  // API token or private key material.
  ~Daemon();

  // Waits until the node API accepts connections; false when the daemon exited first.
  bool waitListening(std::chrono::milliseconds limit = 15s);
  std::optional<int> waitExit(std::chrono::milliseconds limit = 15s) {
    return proc_->waitExit(limit);
  }
  std::string log() const { return readText(state_ / "daemon.err"); }
  std::string output() const { return readText(state_ / "daemon.out"); }
  unsigned short port() const { return port_; }
  const TempDir& state() const { return state_; }
  std::string configDir() const { return state_ / "sevlo/sites-enabled"; }
  std::string certDir() const { return state_ / "certs"; }
  std::string stateDir() const { return state_ / "state"; }
  std::string recordDir() const { return state_ / "record"; }
  ChildProcess& process() { return *proc_; }

 private:
  void start(const Env& env, const std::vector<std::string>& args,
             const std::vector<std::string>& launcher = {});
  TempDir state_;
  std::vector<std::string> secrets_;
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> proc_;
};

struct HTTPResult {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // every byte received
  std::optional<std::string> header(std::string_view name) const;
};

// The answer at the start of `bytes` (status line, headers, Content-Length body); nullopt
// while it is incomplete. `used` gets its length in bytes.
std::optional<HTTPResult> parseAnswer(std::string_view bytes, std::size_t* used = nullptr);

// A TLS 1.2/1.3 ClientHello as a client starts a handshake with.
std::string clientHello();

struct TLSOptions {
  int minVersion = 0;  // TLS1_2_VERSION etc.; 0: the library's default
  int maxVersion = 0;
  std::string caFile;       // when set, the server's chain must verify against it
  std::string ciphers;      // when set, the only TLS 1.2 suites offered (OpenSSL's names)
  std::string tls13Suites;  // when set, the only TLS 1.3 suites offered
  std::chrono::milliseconds timeout = 30s;
  // When set, the socket's receive buffer (SO_RCVBUF) in bytes, set before connecting: a
  // client that does not read then leaves what the server sends in the server's hands.
  int receiveBuffer = 0;
};

// One TLS connection to 127.0.0.1:port.
class TLSClient {
 public:
  explicit TLSClient(unsigned short port, const TLSOptions& options = {});
  ~TLSClient();
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  bool connected() const { return ssl_ != nullptr; }
  const std::string& failure() const { return failure_; }
  int peerChainLength() const;
  bool send(std::string_view bytes);
  // Reads one answer (status line, headers, Content-Length body); nullopt on EOF or error.
  std::optional<HTTPResult> receive();
  // Reads until the server closes; true when it closed in an orderly way (no reset).
  bool readUntilClosed(std::string* received = nullptr);
  // Sends `bytes`, the close alert and the end of the TCP stream in one burst (none of it
  // leaves before the end), keeping the reading side open.
  bool sendAndEnd(std::string_view bytes);
  // True when something (bytes or the end of the connection) can be read within `limit`.
  bool readable(std::chrono::milliseconds limit);
  // Sends `head`, `filler` spaces and `tail` for as long as the server takes them, reading
  // meanwhile whatever it sends until it closes (or the time-out passes with nothing
  // happening). Returns every byte received; `sent` gets the number of bytes sent.
  std::string pushWhileReading(std::string_view head, std::size_t filler, std::string_view tail,
                               std::size_t* sent);

 private:
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  void* ctx_ = nullptr;
  void* ssl_ = nullptr;
  std::string pending_;
  std::string failure_;
};

// "GET path" (or another method) with the bearer token over a new connection; nullopt when
// no whole answer arrives within `timeout` of silence.
std::optional<HTTPResult> request(unsigned short port, std::string_view method,
                                  std::string_view path, std::string_view token,
                                  std::string_view body = {},
                                  std::chrono::milliseconds timeout = 30s);

}  // namespace ingress::test
