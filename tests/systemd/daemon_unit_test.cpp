// The daemon's own package and unit under the real service manager: the package installed
// with dpkg in the container, the unit started against the development panel (run inside too,
// as the container has a network of its own), driving the stand-in web server, openssl and
// certbot from inside the unit's confinement. The package comes from the SystemdPackage.Build
// step, which ctest runs first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/acme.h"
#include "support/answers.h"
#include "support/e2e.h"
#include "support/sevlo_standin.h"
#include "support/systemd_container.h"

namespace ingress::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnit = "tamrel-ingressd";
const std::string kExchange = "/srv/ingress-test";  // a host folder, seen there inside
constexpr unsigned short kNodeAPIPort = 9443;       // the development panel's api_port
const PebblePorts kPebblePorts{.acme = 14000, .management = 15000, .challenge = 5002, .tls = 5001};

// The package the SystemdPackage.Built step made, or "" with `why` set.
std::string builtPackage(std::string* why) {
  const fs::path dir = std::string(INGRESS_BUILD_DIR) + "/systemd-package";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with("tamrel-ingressd_") || !name.ends_with(".deb")) continue;
    if (fs::last_write_time(entry.path()) < fs::last_write_time(INGRESS_DAEMON_PATH)) {
      *why = entry.path().string() + " is older than the daemon: run the SystemdPackage.Built test";
      return "";
    }
    return entry.path();
  }
  *why = "no package in " + dir.string() + ": run the SystemdPackage.Built test (ctest does first)";
  return "";
}

class DaemonUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    const std::string deb = builtPackage(&why);
    ASSERT_NE(deb, "") << why;
    fs::copy_file(deb, exchange_ / "tamrel-ingressd.deb");
    fs::copy_file(INGRESS_DEVPANEL_PATH, exchange_ / "tamrel-devpanel");
    container_ = std::make_unique<SystemdContainer>(
        std::vector<ContainerBind>{{exchange_.path(), kExchange}});
    ASSERT_TRUE(container_->ready()) << container_->failure();
    const auto installed =
        container_->run({"/usr/bin/dpkg", "-i", kExchange + "/tamrel-ingressd.deb"});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    ASSERT_EQ(startStandIn(*container_), "");
    startPanel();
  }

  void startPanel() {
    fs::create_directories(exchange_ / "panel");
    startInside("devpanel", {kExchange + "/tamrel-devpanel", "--state", kExchange + "/panel"});
    for (int attempt = 0; attempt < 600 && !pathExists(exchange_ / "panel/panel-url"); ++attempt) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(pathExists(exchange_ / "panel/panel-url")) << journal("devpanel");
    panelURL_ = readText(exchange_ / "panel/panel-url");
    token_ = readText(exchange_ / "panel/token");
  }

  // pebble inside, as the certificate authority certbot reaches from the unit.
  void startPebble() {
    writePebbleFiles(exchange_ / "pebble", kExchange + "/pebble", kPebblePorts);
    std::vector<std::string> argv{"/usr/bin/pebble", "-config", kExchange + "/pebble/pebble.json"};
    startInside("pebble", argv, kPebbleEnv);
    bool listening = false;
    container_->inNetwork([&] {
      for (int attempt = 0; attempt < 600 && !listening; ++attempt) {
        const int fd = connectTCP(kPebblePorts.acme);
        listening = fd >= 0;
        if (listening) close(fd);
        if (!listening) std::this_thread::sleep_for(50ms);
      }
    });
    ASSERT_TRUE(listening) << journal("pebble");
  }

  // A transient unit inside running `argv`.
  void startInside(const std::string& unit, std::vector<std::string> argv, const Env& env = {}) {
    std::vector<std::string> run{"/usr/bin/systemd-run", "--quiet", "--unit=" + unit};
    for (const auto& [k, v] : env) run.push_back("--setenv=" + k + "=" + v);
    run.insert(run.end(), argv.begin(), argv.end());
    const auto started = container_->run(run);
    ASSERT_EQ(started.status, 0) << started.err;
  }

  // The unit's environment file: the panel inside, and `extra`.
  void writeSettings(const Env& extra = {}) {
    std::string text = "PANEL_URL=" + panelURL_ + "\nNODE_ID=" + kTestNodeID +
                       "\nDAEMON_KEY=" + kTestDaemonKey + "\nSSL_CERT_FILE=" + kExchange +
                       "/panel/ca.pem\n";
    for (const auto& [k, v] : extra) text += k + "=" + v + "\n";
    container_->writeFile("/etc/tamrel-ingressd/ingressd.env", text, 0600);
  }

  ContainerCommand systemctl(const std::string& verb) const {
    return container_->run({"/usr/bin/systemctl", verb, kUnit});
  }
  std::string property(const std::string& name) const {
    return container_->unitProperty(kUnit, name);
  }
  std::string journal(const std::string& unit = kUnit) const {
    return container_->run({"/usr/bin/journalctl", "-u", unit, "-o", "cat", "--no-pager"}).out;
  }

  // A node API request from inside the container's network.
  std::string call(const std::string& method, const std::string& path, const std::string& body = "",
                   std::chrono::milliseconds timeout = 60s) const {
    std::optional<HTTPResult> answer;
    container_->inNetwork(
        [&] { answer = request(kNodeAPIPort, method, path, token_, body, timeout); });
    return answer ? answer->body : "no answer";
  }

  TempDir exchange_;
  std::unique_ptr<SystemdContainer> container_;
  std::string panelURL_;
  std::string token_;
};

TEST_F(DaemonUnit, StartsOnReadyDrivesTheHostAndStopsInOrder) {
  writeSettings();
  ASSERT_EQ(property("Type"), "notify");
  const auto started = systemctl("start");
  ASSERT_EQ(started.status, 0) << started.err << journal();
  // systemctl start returned: the daemon said READY, which it does once its listener accepts,
  // so the first request, without a retry, is answered.
  EXPECT_EQ(property("ActiveState") + "/" + property("SubState"), "active/running");
  EXPECT_EQ(call("GET", "/v1/health"), kHealth) << journal();

  // A site file under /etc/sevlo and a restart of the web server, from inside the confinement.
  const int starts = standInStarts(*container_);
  const std::string pid = container_->unitProperty(kStandInUnit, "MainPID");
  EXPECT_EQ(call("POST", "/v1/ingress/configure",
                 R"({"app_id":"shop","domains":["shop.example.test"],)"
                 R"("compute_private_ip":"127.0.0.1","local_port":3000})"),
            kConfigured)
      << journal();
  EXPECT_NE(container_->readFile("/etc/sevlo/sites-enabled/shop.conf").find("shop.example.test"),
            std::string::npos);
  EXPECT_EQ(standInStarts(*container_), starts + 1);
  EXPECT_NE(container_->unitProperty(kStandInUnit, "MainPID"), pid);
  EXPECT_EQ(standInState(*container_), "active/success");

  // A self-signed certificate by the real openssl, in the unit's configuration directory.
  const std::string answer = call("POST", "/v1/ssl/configure",
                                  R"({"domain":"shop.example.test","force_self_signed":true})");
  EXPECT_NE(answer.find(R"("ssl_managed_by":"self_signed")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("status":"success")"), std::string::npos) << answer << journal();
  const std::string certs = container_->hostPath("/etc/tamrel-apps/ingress-certs/");
  EXPECT_EQ(commandOutput("openssl x509 -noout -subject -in " + certs + "shop.example.test.crt"),
            "subject=CN = shop.example.test\n");
  const std::string publicKey =
      commandOutput("openssl x509 -noout -pubkey -in " + certs + "shop.example.test.crt");
  EXPECT_TRUE(publicKey.starts_with("-----BEGIN PUBLIC KEY-----"));
  EXPECT_EQ(commandOutput("openssl pkey -pubout -in " + certs + "shop.example.test.key"),
            publicKey);

  const auto stopped = systemctl("stop");
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(property("ActiveState"), "inactive");
  EXPECT_EQ(property("Result"), "success");
  EXPECT_EQ(property("ExecMainStatus"), "0");
  const std::string log = journal();
  EXPECT_NE(log.find("ingress active node API stopping on signal: terminated"), std::string::npos)
      << log;
  EXPECT_NE(log.find("ingress active node API stopped"), std::string::npos) << log;
}

// /etc/letsencrypt is certbot's to make; on a host where it does not exist yet when the unit
// starts, certbot's first run through the daemon must still be able to make it.
TEST_F(DaemonUnit, CertbotsFirstRunOnAFreshHost) {
  ASSERT_EQ(container_->run({"/bin/rm", "-rf", "/etc/letsencrypt"}).status, 0);
  startPebble();
  writeSettings({{"CERTBOT_SEVLO_CONNECTOR_ARGS", pebbleCertbotArgs(kPebblePorts)},
                 {"REQUESTS_CA_BUNDLE", kExchange + "/pebble/tls-ca.pem"},
                 {"CERTBOT_ACCOUNT_EMAIL", "ops@example.test"}});
  const auto started = systemctl("start");
  ASSERT_EQ(started.status, 0) << started.err << journal();

  EXPECT_EQ(call("POST", "/v1/ssl/configure", R"({"domain":"fresh.example.test"})", 250s),
            kLetsEncryptAnswer)
      << journal();
  const std::string live = container_->hostPath("/etc/letsencrypt/live/fresh.example.test/");
  EXPECT_TRUE(pathExists(live + "fullchain.pem"));
  EXPECT_TRUE(pathExists(live + "privkey.pem"));
  EXPECT_EQ(fileMode(container_->hostPath("/etc/letsencrypt")), 0755u);
}

}  // namespace
}  // namespace ingress::test
