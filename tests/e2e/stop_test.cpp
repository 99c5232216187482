// The daemon as a service manager meets it: readiness and stop messages, the orderly stop on
// SIGTERM (answers in flight delivered, new connections refused, children ended) and the
// fatal end when the listener fails while handlers run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/answers.h"
#include "support/e2e.h"

namespace ingress::test {
namespace {

constexpr std::string_view kSite =
    R"({"app_id":"shop","domain":"shop.example.test","compute_private_ip":"10.0.0.7","local_port":3000})";

// A datagram socket bound where NOTIFY_SOCKET points, as a service manager listens.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_ / "notify") {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind";
  }
  ~NotifySocket() { close(fd_); }
  const std::string& path() const { return path_; }
  // The next message, or "" when none came within `limit`.
  std::string receive(std::chrono::seconds limit = 20s) {
    const timeval tv{static_cast<time_t>(limit.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// Waits until `path` exists: the stub has been called.
bool waitForFile(const std::string& path, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pathExists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// True once connecting to `port` is refused.
bool waitRefused(unsigned short port, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = connectTCP(port);
    if (fd < 0) return true;
    close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Processes whose process group is `pgid`.
std::vector<pid_t> processGroup(pid_t pgid) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readText(entry.path() / "stat");
    // pid (comm) state ppid pgrp ...; comm may hold spaces, so read after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z") members.push_back(std::stoi(name));
  }
  return members;
}

// The pid the stop's log line names for `program`, or -1.
pid_t endedChildPid(const std::string& log, const std::string& program) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(program + R"( \(pid (\d+)\))"))) return -1;
  return std::stoi(m[1]);
}

TEST(Stop, ConfigureInFlightIsAnsweredWholeThenExitZero) {
  DevPanel panel;
  NotifySocket notify;
  Daemon daemon(panel, {{"NOTIFY_SOCKET", notify.path()}});
  EXPECT_EQ(notify.receive(), "READY=1");
  EXPECT_NE(daemon.log().find("ingress active node API listening on https://"), std::string::npos);
  ASSERT_TRUE(daemon.waitListening()) << daemon.log();

  // An idle keep-alive connection, closed by the stop.
  TLSClient idle(daemon.port());
  ASSERT_TRUE(idle.send("GET /v1/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                        panel.token() + "\r\n\r\n"));
  ASSERT_TRUE(idle.receive());

  // The web server restart takes a few seconds.
  writeText(daemon.recordDir() + "/systemctl.sleep", "6");
  // A keep-alive request: the stop's answer tells the client the connection closes.
  auto configure = std::async(std::launch::async, [&]() -> std::optional<HTTPResult> {
    TLSClient client(daemon.port());
    if (!client.send("POST /v1/ingress/configure HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                     panel.token() + "\r\nContent-Length: " + std::to_string(kSite.size()) +
                     "\r\n\r\n" + std::string(kSite))) {
      return std::nullopt;
    }
    return client.receive();
  });
  ASSERT_TRUE(waitForFile(daemon.recordDir() + "/systemctl.calls"));

  daemon.process().signal(SIGTERM);
  EXPECT_EQ(notify.receive(), "STOPPING=1");
  EXPECT_TRUE(waitRefused(daemon.port()));
  EXPECT_TRUE(idle.readUntilClosed());
  EXPECT_TRUE(daemon.process().running()) << "the stop did not wait for the request";

  const auto answer = configure.get();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("Connection"), "close");
  EXPECT_EQ(answer->body,
            "{\"data\":null,\"error\":null,\"message\":\"Sevlo reverse proxy configured\","
            "\"status\":\"success\",\"task_id\":\"\"}\n");
  EXPECT_EQ(daemon.waitExit(30s), 0) << daemon.log();
  const std::string log = daemon.log();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(ingress active node API stopping on signal: terminated; listener closed, )"
                      R"(waiting up to 30s for 1 request\(s\) in flight\n)")))
      << log;
  EXPECT_TRUE(log.ends_with(" ingress active node API stopped\n")) << log;
}

TEST(Stop, GraceEndsALongCertbotRunAndLeavesNoChild) {
  DevPanel panel;
  Daemon daemon(panel, {{"NODE_API_SHUTDOWN_GRACE", "1"}});
  ASSERT_TRUE(daemon.waitListening()) << daemon.log();
  writeText(daemon.recordDir() + "/certbot.sleep", "300");
  auto configure = std::async(std::launch::async, [&] {
    return request(daemon.port(), "POST", "/v1/ssl/configure", panel.token(),
                   R"({"domain":"long.example.test"})");
  });
  ASSERT_TRUE(waitForFile(daemon.recordDir() + "/certbot.calls"));

  daemon.process().signal(SIGTERM);
  // Grace, then the children's SIGTERM and SIGKILL waits: far below the certbot run.
  EXPECT_EQ(daemon.waitExit(60s), 1);
  configure.wait();
  const std::string log = daemon.log();
  EXPECT_NE(log.find("stop grace period of 1s ended with 1 request(s) in flight; ending "
                     "children: certbot (pid "),
            std::string::npos)
      << log;
  const pid_t certbot = endedChildPid(log, "certbot");
  ASSERT_GT(certbot, 0);
  EXPECT_EQ(processGroup(certbot), std::vector<pid_t>{}) << "certbot or its children are left";
  // Once the grace period is over no new program starts (no self-signed fallback).
  EXPECT_FALSE(pathExists(daemon.recordDir() + "/systemctl.calls"));
  EXPECT_NE(log.find("ingress active node API stopped; requests in flight were abandoned\n"),
            std::string::npos)
      << log;
}

// A request held back by the restart window keeps the stop no longer than its grace period: it
// is answered with the restart's failure once no program may start.
TEST(Stop, GraceEndsAWaitForTheRestartWindow) {
  DevPanel panel;
  Daemon daemon(panel, {{"NODE_API_SHUTDOWN_GRACE", "1"},
                        {"SEVLO_RESTART_BURST", "1"},
                        {"SEVLO_RESTART_INTERVAL", "600"}});
  ASSERT_TRUE(daemon.waitListening()) << daemon.log();
  const std::string body =
      R"({"app_id":"shop","domain":"a.example.test","compute_private_ip":"10.0.0.7","local_port":80})";
  auto first = request(daemon.port(), "POST", "/v1/ingress/configure", panel.token(), body);
  ASSERT_TRUE(first && first->body.find("\"success\"") != std::string::npos);
  auto second = std::async(std::launch::async, [&] {
    return request(daemon.port(), "POST", "/v1/ingress/configure", panel.token(), body);
  });
  for (int i = 0; i < 200 && daemon.log().find(" waits ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(daemon.log().find("systemctl restart sevlo waits 59"), std::string::npos)
      << daemon.log();

  daemon.process().signal(SIGTERM);
  EXPECT_EQ(daemon.waitExit(60s), 1);
  const auto answer = second.get();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body,
            failedWithMessage("systemctl restart sevlo failed: exec \\\"systemctl\\\": "
                              "the daemon is stopping"));
}

// Shuts the daemon's listening socket down from outside (a root test may take a copy of
// another process's descriptor), so that accepting fails for good.
bool breakListener(pid_t pid) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  bool done = false;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const int target = std::stoi(entry.path().filename());
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0) {
      done = shutdown(fd, SHUT_RDWR) == 0 || done;
    }
    close(fd);
  }
  close(pidfd);
  return done;
}

TEST(Stop, ListenerFailureIsFatalAtOnceWhileHandlersRun) {
  DevPanel panel;
  Daemon daemon(panel);
  ASSERT_TRUE(daemon.waitListening()) << daemon.log();
  writeText(daemon.recordDir() + "/certbot.sleep", "300");
  auto configure = std::async(std::launch::async, [&] {
    return request(daemon.port(), "POST", "/v1/ssl/configure", panel.token(),
                   R"({"domain":"long.example.test"})");
  });
  ASSERT_TRUE(waitForFile(daemon.recordDir() + "/certbot.calls"));

  ASSERT_TRUE(breakListener(daemon.process().pid()));
  EXPECT_EQ(daemon.waitExit(60s), 1);
  configure.wait();
  const std::string log = daemon.log();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\d{2}:\d{2}:\d{2} accept: [^\n]+\n$)"))) << log;
}

}  // namespace
}  // namespace ingress::test
