// The daemon's own package and unit under the real service manager: the package installed
// with dpkg in the container, the unit started against the development panel (run inside too,
// as the container has a network of its own), driving the stand-in web server, openssl and
// certbot from inside the unit's confinement; upgraded, removed and purged as an operator
// would; and its start-up failures as the service manager and the journal see them. The
// package comes from the Package.Built step, which ctest runs first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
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

// The package the Package.Built step made, or "" with `why` set.
std::string builtPackage(std::string* why) {
  const fs::path dir = INGRESS_BUILD_DIR;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("tamrel-ingressd_") && name.ends_with(".deb")) return entry.path();
  }
  *why = "no package in " + dir.string() + ": run the Package.Built test (ctest does first)";
  return "";
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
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
    dpkg({"-i", kExchange + "/tamrel-ingressd.deb"});
    ASSERT_EQ(startStandIn(*container_), "");
    startPanel();
  }

  // dpkg inside with `args`, which must succeed.
  void dpkg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/dpkg"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto ran = container_->run(argv);
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  }

  // The panel accepts this node's id with kTestDaemonKey alone.
  void startPanel() {
    fs::create_directories(exchange_ / "panel");
    startInside("devpanel", {kExchange + "/tamrel-devpanel", "--state", kExchange + "/panel",
                             "--daemon-key", kTestDaemonKey});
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

  // The unit's environment file: the panel inside, and `extra`, which may replace those.
  void writeSettings(const Env& extra = {}) {
    Env settings{{"PANEL_URL", panelURL_},
                 {"NODE_ID", kTestNodeID},
                 {"DAEMON_KEY", kTestDaemonKey},
                 {"SSL_CERT_FILE", kExchange + "/panel/ca.pem"}};
    for (const auto& [k, v] : extra) settings[k] = v;
    std::string text;
    for (const auto& [k, v] : settings) text += k + "=" + v + "\n";
    container_->writeFile("/etc/tamrel-ingressd/ingressd.env", text, 0600);
  }

  ContainerCommand systemctl(const std::string& verb) const {
    return container_->run({"/usr/bin/systemctl", verb, kUnit});
  }
  std::string property(const std::string& name) const {
    return container_->unitProperty(kUnit, name);
  }
  // "ActiveState/SubState".
  std::string state() const { return property("ActiveState") + "/" + property("SubState"); }
  // The unit's journal entries as their text; with `priority` ("err", "err..err"), only those.
  std::string journal(const std::string& unit = kUnit, const std::string& priority = "") const {
    std::vector<std::string> argv{"/usr/bin/journalctl", "-u", unit, "-o", "cat", "--no-pager"};
    if (!priority.empty()) argv.insert(argv.end(), {"-p", priority});
    return container_->run(argv).out;
  }
  // Output of a command inside, trimmed.
  std::string inside(const std::vector<std::string>& argv) const {
    return trimmed(container_->run(argv).out);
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

// What an operator meets over the package's life: installed, it is enabled but waits for its
// settings; upgraded, the running daemon is the new binary and the unit the new unit, with the
// tasks and settings kept; removed, it is stopped; purged, the settings (with the daemon key)
// are gone and what the web server uses stays.
TEST_F(DaemonUnit, InstallUpgradeRemoveAndPurge) {
  const std::string env = "/etc/tamrel-ingressd/ingressd.env";
  // The postinst's start was skipped for the missing settings: nothing ran, nothing failed.
  EXPECT_EQ(inside({"/usr/bin/systemctl", "is-enabled", kUnit}), "enabled");
  EXPECT_EQ(state(), "inactive/dead");
  EXPECT_EQ(property("ConditionResult"), "no");
  EXPECT_EQ(property("Result"), "success");

  writeSettings();
  container_->writeFile("/etc/sevlo/tasks.json",
                        R"({"tasks":{"t-1":{"task_id":"t-1","status":"completed",)"
                        R"("created_at":"2026-01-02T03:04:05Z","result":{"ok":true}}}})",
                        0640);
  const auto started = systemctl("start");
  ASSERT_EQ(started.status, 0) << started.err << journal();
  const std::string task = call("GET", "/v1/tasks/t-1");
  EXPECT_EQ(task,
            R"({"data":{"ok":true},"error":null,"message":"task completed","status":"success",)"
            R"("task_id":"t-1"})"
            "\n");
  // A site with its self-signed certificate: what the web server uses, which purge leaves.
  const std::string ssl = call("POST", "/v1/ssl/configure",
                               R"({"app_id":"shop","domains":["shop.example.test"],)"
                               R"("compute_private_ip":"127.0.0.1","local_port":3000,)"
                               R"("force_self_signed":true})");
  EXPECT_NE(ssl.find(R"("message":"SSL configured","status":"success")"), std::string::npos)
      << ssl << journal();
  const std::string settings = container_->readFile(env);
  const std::string pid = property("MainPID");
  ASSERT_NE(pid, "0");
  EXPECT_EQ(inside({"/usr/bin/readlink", "/proc/" + pid + "/exe"}), "/usr/sbin/tamrel-ingressd");

  // A rebuilt package of a higher version whose unit changed: the same build, repacked.
  const auto repacked =
      container_->run({"/bin/sh", "-ec",
                       "rm -rf /tmp/up; dpkg-deb -R " + kExchange +
                           "/tamrel-ingressd.deb /tmp/up\n"
                           "sed -i 's/^Version: .*/&+upgrade1/' /tmp/up/DEBIAN/control\n"
                           "sed -i 's/^Description=.*/& (upgraded)/' /tmp/up/lib/systemd/system/" +
                           kUnit +
                           ".service\n"
                           "dpkg-deb -b /tmp/up " +
                           kExchange + "/upgrade.deb"});
  ASSERT_EQ(repacked.status, 0) << repacked.out << repacked.err;
  dpkg({"-i", kExchange + "/upgrade.deb"});
  EXPECT_EQ(inside({"/usr/bin/dpkg-query", "-W", "-f=${Version}", kUnit}), "0.3.11+upgrade1");
  const std::string upgraded = property("MainPID");
  EXPECT_NE(upgraded, pid);
  EXPECT_EQ(state(), "active/running");
  // The running binary is the file now installed, not the replaced one (" (deleted)").
  EXPECT_EQ(inside({"/usr/bin/readlink", "/proc/" + upgraded + "/exe"}),
            "/usr/sbin/tamrel-ingressd");
  EXPECT_EQ(inside({"/usr/bin/stat", "-L", "-c", "%d:%i", "/proc/" + upgraded + "/exe"}),
            inside({"/usr/bin/stat", "-c", "%d:%i", "/usr/sbin/tamrel-ingressd"}));
  EXPECT_EQ(property("NeedDaemonReload"), "no");
  EXPECT_TRUE(property("Description").ends_with(" (upgraded)")) << property("Description");
  // The old daemon stopped in order, and the new one answers with the same tasks and settings.
  EXPECT_EQ(occurrences(journal(), "ingress active node API stopped\n"), 1u) << journal();
  EXPECT_EQ(call("GET", "/v1/health"), kHealth) << journal();
  EXPECT_EQ(call("GET", "/v1/tasks/t-1"), task);
  EXPECT_EQ(container_->readFile(env), settings);

  dpkg({"-r", kUnit});
  EXPECT_EQ(state(), "inactive/dead");
  EXPECT_EQ(property("Result"), "success");
  EXPECT_EQ(occurrences(journal(), "ingress active node API stopped\n"), 2u) << journal();
  EXPECT_FALSE(pathExists(container_->hostPath("/usr/sbin/tamrel-ingressd")));
  EXPECT_EQ(container_->readFile(env), settings);

  // The daemon's own state folder, which purge takes too.
  ASSERT_EQ(container_->run({"/bin/mkdir", "-p", "/var/lib/tamrel-ingressd"}).status, 0);
  dpkg({"-P", kUnit});
  for (const char* gone : {"/etc/tamrel-ingressd", "/var/lib/tamrel-ingressd",
                           "/etc/systemd/system/multi-user.target.wants/tamrel-ingressd.service"}) {
    EXPECT_FALSE(pathExists(container_->hostPath(gone))) << gone;
  }
  for (const char* kept : {"/etc/sevlo/tasks.json", "/etc/sevlo/sites-enabled/shop.conf",
                           "/etc/tamrel-apps/ingress-certs/shop.example.test.crt",
                           "/etc/tamrel-apps/ingress-certs/shop.example.test.key"}) {
    EXPECT_TRUE(pathExists(container_->hostPath(kept))) << kept;
  }
}

// Installed from source instead (cmake --install of this build, at its configured prefix): the
// unit installed runs the binary installed with it, and starts once configured.
TEST_F(DaemonUnit, InstalledFromSourceStarts) {
  dpkg({"-P", kUnit});
  const std::string installed =
      commandOutput("DESTDIR=" + container_->hostPath("/") +
                    " cmake --install " INGRESS_BUILD_DIR " >/dev/null 2>&1 && echo installed");
  ASSERT_EQ(installed, "installed\n");
  ASSERT_EQ(container_->run({"/usr/bin/systemctl", "daemon-reload"}).status, 0);
  const std::string unitFile = property("FragmentPath");
  ASSERT_NE(unitFile, "/lib/systemd/system/tamrel-ingressd.service");
  const std::string unit = container_->readFile(unitFile);
  const auto at = unit.find("\nExecStart=");
  ASSERT_NE(at, std::string::npos) << unit;
  const std::string binary = unit.substr(at + 11, unit.find('\n', at + 1) - at - 11);

  writeSettings();
  const auto started = systemctl("start");
  ASSERT_EQ(started.status, 0) << started.err << journal();
  EXPECT_EQ(state(), "active/running");
  EXPECT_EQ(inside({"/usr/bin/readlink", "/proc/" + property("MainPID") + "/exe"}), binary);
  EXPECT_EQ(call("GET", "/v1/health"), kHealth) << journal();
}

// A start that fails on the configuration (a key the panel refuses, a damaged settings file)
// stays failed at once, and says why at priority err; a panel that cannot be reached is tried
// again, for as long as it takes.
TEST_F(DaemonUnit, WrongKeyStaysFailedUnreachablePanelIsRetried) {
  // Nothing listens on port 1 inside: every start fails at its bootstrap call.
  writeSettings({{"PANEL_URL", "https://127.0.0.1:1"}});
  ASSERT_EQ(container_->run({"/usr/bin/systemctl", "start", "--no-block", kUnit}).status, 0);
  // Between two tries after the second: the last exit status is that try's (while a try runs,
  // it is its own process's, 0).
  bool retried = false;
  for (int attempt = 0; attempt < 900 && !retried; ++attempt) {
    retried = std::atoi(property("NRestarts").c_str()) >= 2 && state() == "activating/auto-restart";
    if (!retried) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(retried) << state() << "\n" << journal();
  EXPECT_NE(property("ActiveState"), "failed");
  EXPECT_EQ(property("ExecMainStatus"), "1");
  EXPECT_NE(journal(kUnit, "err")
                .find("failed to fetch startup certificate from panel: GET "
                      "https://127.0.0.1:1/api/v1/daemon/app-deployments/"),
            std::string::npos)
      << journal();

  // The key the panel does not accept.
  ASSERT_EQ(systemctl("stop").status, 0);
  writeSettings({{"DAEMON_KEY", "not-the-key"}});
  EXPECT_NE(systemctl("start").status, 0);
  // Failed for good: no restart is scheduled (that would be activating/auto-restart).
  EXPECT_EQ(state(), "failed/failed");
  EXPECT_EQ(property("Result"), "exit-code");
  EXPECT_EQ(property("ExecMainStatus"), "78");
  EXPECT_NE(inside({"/usr/bin/systemctl", "--failed", "--no-legend"}).find(kUnit),
            std::string::npos);
  // The cause at priority err (3) exactly, its text as the daemon wrote it: journald took the
  // priority mark off.
  const std::string fatal = journal(kUnit, "err..err");
  const std::string cause =
      R"(failed to fetch startup certificate from panel: panel returned 401 Unauthorized: )"
      R"({"error":"unknown node or daemon key"})";
  EXPECT_NE(fatal.find(cause + "\n"), std::string::npos) << fatal;
  EXPECT_EQ(fatal.find("<3>"), std::string::npos) << fatal;
  EXPECT_EQ(journal(kUnit, "info..info").find(cause), std::string::npos);

  // A damaged settings file (no assignment the service manager can read) is a bad configuration
  // too, and says so in one entry at err.
  container_->writeFile("/etc/tamrel-ingressd/ingressd.env", "PANEL_URL https://panel\n\x01\n",
                        0600);
  ASSERT_EQ(systemctl("reset-failed").status, 0);
  EXPECT_NE(systemctl("start").status, 0);
  EXPECT_EQ(state(), "failed/failed");
  EXPECT_EQ(property("ExecMainStatus"), "78");
  EXPECT_EQ(
      occurrences(journal(kUnit, "err..err"), "PANEL_URL, NODE_ID, and DAEMON_KEY are required\n"),
      1u)
      << journal();
}

// The daemon's own entries reach the journal at their priorities.
TEST_F(DaemonUnit, JournalEntriesCarryTheirPriority) {
  writeSettings({{"SEVLO_CONFIG_TEST_COMMAND", "/bin/false"}});
  ASSERT_EQ(systemctl("start").status, 0) << journal();
  // A change the config test refuses: a failure, at warning.
  const std::string refused = call("POST", "/v1/ingress/configure",
                                   R"({"app_id":"shop","domains":["shop.example.test"],)"
                                   R"("compute_private_ip":"127.0.0.1","local_port":3000})");
  EXPECT_NE(refused.find("Sevlo config test failed: exit status 1"), std::string::npos) << refused;
  const std::string warnings = journal(kUnit, "warning..warning");
  EXPECT_NE(warnings.find("site file /etc/sevlo/sites-enabled/shop.conf (app shop: "
                          "shop.example.test) refused: Sevlo config test failed: exit status 1\n"),
            std::string::npos)
      << journal();
  const std::string info = journal(kUnit, "info..info");
  EXPECT_NE(info.find("ingress active node API listening on https://"), std::string::npos) << info;
  EXPECT_EQ(journal(kUnit, "emerg..err"), "");
}

}  // namespace
}  // namespace ingress::test
