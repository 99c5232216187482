// The web server's restarts under the real service manager. The stand-in unit `sevlo` keeps
// systemd's default start limit (5 starts within 10 s); the daemon runs on the host, writes
// site files into a folder the container sees as /etc/sevlo, and restarts the unit through a
// systemctl that reaches the container's systemd. A burst of configures must never leave the
// web server stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iomanip>
#include <iostream>
#include <latch>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/unit_start.h"
#include "support/answers.h"
#include "support/e2e.h"
#include "support/sevlo_standin.h"
#include "support/systemd_container.h"

namespace ingress::test {
namespace {

std::string configureBody(int app) {
  const std::string n = std::to_string(app);
  return R"({"app_id":"app-)" + n + R"(","domains":["app)" + n +
         R"(.example.test"],"compute_private_ip":"127.0.0.1","local_port":)" +
         std::to_string(3000 + app) + "}";
}

// "success" or "failed: <message>" for an answer body.
std::string outcome(const std::string& body) {
  if (body == kConfigured) return "success";
  const auto at = body.rfind("\"message\":\"");
  if (at == std::string::npos) return "no answer";
  const auto start = at + 11;
  return "failed: " + body.substr(start, body.find('"', start) - start);
}

class RestartsUnderSystemd : public ::testing::Test {
 protected:
  void SetUp() override {
    container_ = std::make_unique<SystemdContainer>(
        std::vector<ContainerBind>{{sevloDir_.path(), "/etc/sevlo"}});
    ASSERT_TRUE(container_->ready()) << container_->failure();
    ASSERT_EQ(startStandIn(*container_), "");
    startsBefore_ = standInStarts(*container_);
    // The restart window as shipped (the harness turns it off for the other suites).
    daemon_ = std::make_unique<Daemon>(
        panel_, Env{{"PATH", container_->shimDir() + ":" + currentEnv()["PATH"]},
                    {"SEVLO_CONFIG_DIR", sevloDir_ / "sites-enabled"},
                    {"SEVLO_RESTART_BURST", ""}});
    ASSERT_TRUE(daemon_->waitListening()) << daemon_->log();
    started_ = std::chrono::steady_clock::now();
  }

  std::string configure(int app) {
    auto r = request(daemon_->port(), "POST", "/v1/ingress/configure", panel_.token(),
                     configureBody(app), 120s);
    return r ? r->body : "no answer";
  }

  // One line for the record: the answers by outcome, the unit's state, its starts and the time.
  void report(const std::string& run, const std::vector<std::string>& answers) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::map<std::string, int> tally;
    for (const auto& body : answers) ++tally[outcome(body)];
    std::ostringstream line;
    line << run << ": answers";
    for (const auto& [what, count] : tally) line << " " << count << "x " << what << ";";
    line << " unit " << standInState(*container_) << "; "
         << standInStarts(*container_) - startsBefore_ << " start(s); " << std::fixed
         << std::setprecision(1) << seconds << " s";
    std::cout << line.str() << std::endl;
    RecordProperty("figures", line.str());
  }

  TempDir sevloDir_;
  DevPanel panel_;
  std::unique_ptr<SystemdContainer> container_;
  std::unique_ptr<Daemon> daemon_;
  int startsBefore_ = 0;
  std::chrono::steady_clock::time_point started_;
};

TEST_F(RestartsUnderSystemd, EightConfiguresInARowKeepTheWebServerUp) {
  std::vector<std::string> answers;
  for (int app = 1; app <= 8; ++app) {
    answers.push_back(configure(app));
    EXPECT_EQ(answers.back(), kConfigured) << "configure " << app;
    const std::string state = standInState(*container_);
    EXPECT_TRUE(state.starts_with("active/")) << "after configure " << app << ": " << state;
    EXPECT_EQ(state.find("start-limit-hit"), std::string::npos) << "after configure " << app;
  }
  report("8 configures one after another", answers);
}

TEST_F(RestartsUnderSystemd, TwelveConfiguresAtOnceShareRestarts) {
  constexpr int kRequests = 12;
  std::vector<std::string> answers(kRequests);
  std::latch go(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      go.arrive_and_wait();
      answers[i] = configure(i + 1);
    });
  }
  for (auto& c : clients) c.join();
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(answers[i], kConfigured) << "configure " << i + 1;
  EXPECT_TRUE(standInState(*container_).starts_with("active/")) << standInState(*container_);
  EXPECT_LT(standInStarts(*container_) - startsBefore_, kRequests);
  report("12 configures at once", answers);
}

// unitMainStartTime asked from a process in the container's process namespace, as the daemon
// asks on its own host: the service manager answers no peer whose process it cannot see. (This
// process has no other thread here, so it may fork and go on.)
Result<Timestamp> startTimeAskedInside(const SystemdContainer& container, const std::string& unit,
                                       const std::string& socket) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return fail("pipe");
  const pid_t child = fork();
  if (child == 0) {
    const int ns = open(("/proc/" + std::to_string(container.initPID()) + "/ns/pid").c_str(),
                        O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWPID) != 0) _exit(2);
    // Only the children of a process that entered a process namespace live in it.
    const pid_t inside = fork();
    if (inside == 0) {
      const auto started = unitMainStartTime(unit, socket);
      const std::string text =
          started ? "@" + std::to_string(started->seconds) + "." + std::to_string(started->nanos)
                  : started.error().message();
      (void)!write(out[1], text.data(), text.size());
      _exit(0);
    }
    int status = 0;
    _exit(inside > 0 && waitpid(inside, &status, 0) == inside ? 0 : 3);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!text.starts_with('@')) return fail(text);
  const auto dot = text.find('.');
  return Timestamp{.seconds = std::stoll(text.substr(1, dot - 1)),
                   .nanos = std::stoi(text.substr(dot + 1))};
}

// When the service manager last started the unit, as the daemon asks it at its start (to tell
// which certificate files the web server has not loaded): what systemctl shows, moved on by a
// restart.
TEST_F(RestartsUnderSystemd, TheServiceManagerTellsWhenTheUnitLastStarted) {
  const std::string socket = container_->hostPath("/run/systemd/private");
  const auto first = startTimeAskedInside(*container_, kStandInUnit, socket);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(container_->systemctl({"show", "-p", "ExecMainStartTimestamp", "--timestamp=unix",
                                   "--value", kStandInUnit}),
            "@" + std::to_string(first->seconds) + "\n");
  std::this_thread::sleep_for(10ms);
  container_->systemctl({"restart", kStandInUnit});
  const auto again = startTimeAskedInside(*container_, "sevlo.service", socket);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_GT(std::pair(again->seconds, again->nanos), std::pair(first->seconds, first->nanos));
  const auto none = startTimeAskedInside(*container_, "no-such-unit", socket);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no-such-unit.service has not been started");
  const auto nowhere =
      startTimeAskedInside(*container_, kStandInUnit, container_->hostPath("/run/nothing"));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "service manager: No such file or directory");
}

}  // namespace
}  // namespace ingress::test
