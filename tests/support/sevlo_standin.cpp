#include "support/sevlo_standin.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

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
  container.systemctl({"daemon-reload"});
  const auto started = container.run({"/usr/bin/systemctl", "start", kStandInUnit});
  if (started.status != 0) {
    return "systemctl start sevlo: " + started.err +
           container.run({"/usr/bin/journalctl", "-u", kStandInUnit, "--no-pager"}).out;
  }
  // Type=simple: active once forked; wait until it serves, so a restart ends a running server.
  bool listening = false;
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
    state += at == std::string::npos
                 ? "?"
                 : text.substr(at + std::strlen(key), text.find('\n', at) - at - std::strlen(key));
  }
  return state;
}

}  // namespace ingress::test
