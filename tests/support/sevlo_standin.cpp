/*
 * Brings up the same small web server in two ways and reads back what it did. In the container it
 * runs as a unit: startStandIn installs and starts it, and the other container helpers then read
 * their answers afresh from the container, so nothing about it is kept here. Outside the container
 * StandInProcess runs it as a child process set up through environment variables, with a pid file
 * as its sign of readiness.
 */
#include "support/sevlo_standin.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cert/served_certificate.h"

namespace ingress::test {
namespace {

std::string fixture(const std::string& name) {
  return readText(std::string(INGRESS_FIXTURES_DIR) + "/systemd/" + name);
}

}  // namespace

std::string startStandIn(const SystemdContainer& container, const std::string& unit) {
  const std::string text = fixture(unit);
  if (text.empty()) return "no fixture unit " + unit;
  // The web server's package makes its configuration folder; the daemon's unit writes there
  // only when it exists as the unit starts.
  container.run({"/bin/mkdir", "-p", "/etc/sevlo"});
  container.writeFile("/usr/local/bin/sevlo-standin", fixture("sevlo_standin.py"), 0755);
  container.writeFile("/etc/systemd/system/sevlo.service", text);
  // systemd works from the unit files it has loaded, so the new unit must be written before this
  // reload and the start must come after it.
  container.systemctl({"daemon-reload"});
  const auto started = container.run({"/usr/bin/systemctl", "start", kStandInUnit});
  if (started.status != 0) {
    return "systemctl start sevlo: " + started.err +
           container.run({"/usr/bin/journalctl", "-u", kStandInUnit, "--no-pager"}).out;
  }
  // Type=simple: active once forked; wait until it serves, so a restart ends a running server.
  bool listening = false;
  // The port is on the container's own loopback, hence the probe from inside its network. 400
  // attempts with 25 ms between them give the server about 10 s.
  container.inNetwork([&] {
    for (int attempt = 0; attempt < 400 && !listening; ++attempt) {
      const int fd = connectTCP(8080);
      listening = fd >= 0;
      if (listening) {
        close(fd);
      } else {
        std::this_thread::sleep_for(25ms);
      }
    }
  });
  if (!listening) return "the stand-in does not listen on 127.0.0.1:8080";
  // A full start budget, as for a web server that started long before: this start leaves the
  // start limit's count.
  container.systemctl({"reset-failed", kStandInUnit});
  return "";
}

int standInStarts(const SystemdContainer& container) {
  const std::string text = container.readFile("/run/sevlo-starts");
  // Counts newlines, so a last line that is not yet ended does not count.
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::string standInState(const SystemdContainer& container) {
  // One call: "ActiveState=…\nResult=…\n" in the order asked.
  std::string text =
      container.systemctl({"show", "-p", "ActiveState", "-p", "Result", kStandInUnit});
  std::string state;
  for (const char* key : {"ActiveState=", "Result="}) {
    const auto at = text.find(key);
    if (!state.empty()) state += "/";
    // With "ActiveState=failed\nResult=start-limit-hit\n" the first key is at 0 and its line ends
    // at 18, so 18 - 0 - 12 = 6 characters, "failed", are taken; the result is
    // "failed/start-limit-hit". A key that is absent gives "?".
    state += at == std::string::npos
                 ? "?"
                 : text.substr(at + std::strlen(key), text.find('\n', at) - at - std::strlen(key));
  }
  return state;
}

std::string servedSerial(const HostPort& at, const std::string& name) {
  const auto served = fetchServedCertificate(at, name, 10s);
  return served ? served->serial : "no certificate: " + served.error().message();
}

StandInProcess::StandInProcess(const std::string& sites, const std::vector<std::string>& launcher)
    : httpPort_(freePort()), tlsPort_(freePort()) {
  std::filesystem::create_directories(binDir());
  // The link is named `systemctl`, so a PATH search that meets binDir() first runs the stub.
  std::filesystem::create_symlink(std::string(INGRESS_STUBS_DIR) + "/standin-systemctl",
                                  binDir() + "/systemctl");
  Env env = currentEnv();
  env["SEVLO_STANDIN_SITES"] = sites;
  env["SEVLO_STANDIN_HTTP"] = "127.0.0.1:" + std::to_string(httpPort_);
  env["SEVLO_STANDIN_TLS"] = "127.0.0.1:" + std::to_string(tlsPort_);
  env["SEVLO_STANDIN_PID_FILE"] = dir_ / "pid";
  // The launcher's words come first and the server's command follows as its arguments.
  std::vector<std::string> argv = launcher;
  argv.insert(argv.end(),
              {"/usr/bin/python3", std::string(INGRESS_FIXTURES_DIR) + "/systemd/sevlo_standin.py",
               "serve"});
  proc_ = std::make_unique<ChildProcess>(argv, env, dir_ / "out.log", dir_ / "err.log");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The wait ends early when the child has died, so a broken start need not use up the 30 s.
  // Failure is only noted in failure_; callers must check ready().
  while (!pathExists(dir_ / "pid")) {
    if (!proc_->running() || std::chrono::steady_clock::now() > deadline) {
      failure_ = "the stand-in web server did not start: " + log();
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

Env StandInProcess::env() const {
  return {{"SEVLO_STANDIN_PID_FILE", dir_ / "pid"},
          {"SEVLO_STANDIN_HTTP", "127.0.0.1:" + std::to_string(httpPort_)}};
}

}  // namespace ingress::test
