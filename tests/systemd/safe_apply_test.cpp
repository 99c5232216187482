// Applying changes safely under the real service manager, with a web server that has a
// configuration test and reloads on SIGHUP (the stand-in of tests/fixtures/systemd/: its test
// refuses a site file holding "refuse-me"; it answers every request with the generation of the
// configuration it loaded). The daemon runs on the host; the configuration test runs inside
// the container through a shim, as systemctl does.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "support/answers.h"
#include "support/e2e.h"
#include "support/sevlo_standin.h"
#include "support/systemd_container.h"

namespace ingress::test {
namespace {

std::string configureBody(const std::string& app, const std::string& domain) {
  return R"({"app_id":")" + app + R"(","domains":[")" + domain +
         R"("],"compute_private_ip":"127.0.0.1","local_port":3000})";
}

// The generation the stand-in answers with on a connection it keeps open, or -1.
int generation(int fd) {
  const std::string ask = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  if (send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) return -1;
  std::string received;
  for (;;) {
    if (auto answer = parseAnswer(received)) {
      if (!answer->body.starts_with("generation ")) return -1;
      return std::atoi(answer->body.c_str() + 11);
    }
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return -1;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

class SafeApplyUnderSystemd : public ::testing::Test {
 protected:
  void start(Env settings) {
    container_ = std::make_unique<SystemdContainer>(
        std::vector<ContainerBind>{{sevloDir_.path(), "/etc/sevlo"}});
    ASSERT_TRUE(container_->ready()) << container_->failure();
    ASSERT_EQ(startStandIn(*container_, "sevlo-reload.service"), "");
    container_->addShim("sevlo-standin", "/usr/local/bin/sevlo-standin");
    settings["PATH"] = container_->shimDir() + ":" + currentEnv()["PATH"];
    settings["SEVLO_CONFIG_DIR"] = sevloDir_ / "sites-enabled";
    settings["SEVLO_RESTART_BURST"] = "";  // the restart window as shipped
    daemon_ = std::make_unique<Daemon>(panel_, settings);
    ASSERT_TRUE(daemon_->waitListening()) << daemon_->log();
  }

  std::string configure(const std::string& app, const std::string& domain) {
    auto r = request(daemon_->port(), "POST", "/v1/ingress/configure", panel_.token(),
                     configureBody(app, domain), 120s);
    return r ? r->body : "no answer";
  }
  std::string mainPID() const { return container_->unitProperty(kStandInUnit, "MainPID"); }

  TempDir sevloDir_;
  DevPanel panel_;
  std::unique_ptr<SystemdContainer> container_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(SafeApplyUnderSystemd, RefusedChangeLeavesTheFileAndTheServerAsTheyWere) {
  start({{"SEVLO_CONFIG_TEST_COMMAND", "sevlo-standin test"}});
  ASSERT_EQ(configure("shop", "shop.example.test"), kConfigured) << daemon_->log();
  const std::string file = sevloDir_ / "sites-enabled/shop.conf";
  const std::string good = readText(file);
  const int starts = standInStarts(*container_);
  const std::string pid = mainPID();

  EXPECT_EQ(configure("shop", "refuse-me.example.test"),
            failedWithMessage("Sevlo config test failed: exit status 1"));
  EXPECT_EQ(readText(file), good);
  EXPECT_EQ(standInStarts(*container_), starts);
  EXPECT_EQ(mainPID(), pid);
  EXPECT_EQ(standInState(*container_), "active/success");
  std::cout << "daemon log:\n" << daemon_->log() << std::endl;
}

TEST_F(SafeApplyUnderSystemd, ReloadsKeepConnectionsAndStayWithinTheStartLimit) {
  start({{"SEVLO_APPLY", "reload"}});
  const int starts = standInStarts(*container_);
  const std::string pid = mainPID();
  // A client of the web server holds one connection open through the configures.
  int held = -1;
  container_->inNetwork([&] { held = connectTCP(8080); });
  ASSERT_GE(held, 0);
  const timeval limit{10, 0};
  setsockopt(held, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(generation(held), 1);

  const auto began = std::chrono::steady_clock::now();
  for (int app = 1; app <= 20; ++app) {
    EXPECT_EQ(configure("app-" + std::to_string(app), "app.example.test"), kConfigured)
        << "configure " << app;
    const std::string state = standInState(*container_);
    EXPECT_TRUE(state.starts_with("active/")) << "after configure " << app << ": " << state;
    EXPECT_EQ(state.find("start-limit-hit"), std::string::npos) << "after configure " << app;
    if (app == 10) {
      EXPECT_GT(generation(held), 1) << "the held connection after 10 configures";
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // A reload is a signal: the last one may still be on its way.
  int last = generation(held);
  for (int attempt = 0; attempt < 50 && last > 0 && last < 21; ++attempt) {
    std::this_thread::sleep_for(100ms);
    last = generation(held);
  }
  EXPECT_GT(last, 1) << "the held connection after 20 configures";
  EXPECT_EQ(standInStarts(*container_), starts);
  EXPECT_EQ(mainPID(), pid);
  close(held);
  std::cout << "20 configures with SEVLO_APPLY=reload: unit " << standInState(*container_)
            << "; configuration generation " << last << "; " << standInStarts(*container_) - starts
            << " start(s); " << seconds << " s" << std::endl;
}

}  // namespace
}  // namespace ingress::test
