// The stand-in web server (tests/fixtures/systemd/sevlo_standin.py): inside the test container
// as the unit `sevlo`, which counts its starts in /run/sevlo-starts; or as a plain process on
// this host, in front of which tests/stubs/standin-systemctl plays systemctl.
#pragma once

#include <memory>
#include <string>

#include "core/config.h"
#include "support/e2e.h"
#include "support/systemd_container.h"

namespace ingress::test {

inline constexpr const char* kStandInUnit = "sevlo";

// Installs the fixture unit `fixture` as sevlo.service (and the stand-in program beside it),
// starts it, waits until it serves, and resets its start limit's count. Returns "" or what went
// wrong.
std::string startStandIn(const SystemdContainer& container,
                         const std::string& fixture = "sevlo.service");

// The number of times the stand-in has been started since the container booted.
int standInStarts(const SystemdContainer& container);

// "ActiveState/Result" of the stand-in, e.g. "active/success" or "failed/start-limit-hit".
std::string standInState(const SystemdContainer& container);

// The serial number of the certificate that the TLS server at `at` serves for `name` (SNI), as
// openssl shows it; "no certificate: <why>" when none is served.
std::string servedSerial(const HostPort& at, const std::string& name);

// The stand-in as a plain process serving the site files of `sites`, over HTTP and TLS on
// loopback ports of its own; it loads them at start and on SIGHUP only. With a `launcher`, it is
// started through it (to see the files where a daemon started through it sees them).
class StandInProcess {
 public:
  explicit StandInProcess(const std::string& sites, const std::vector<std::string>& launcher = {});
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  // Whether it serves, and if not, why.
  bool ready() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // What a daemon's environment needs for tests/stubs/standin-systemctl to reach it.
  Env env() const;
  HostPort tls() const { return {.host = "127.0.0.1", .port = tlsPort_}; }
  // A folder with `systemctl`, the stand-in of tests/stubs/standin-systemctl: first on a
  // daemon's PATH, it makes the daemon restart this server.
  std::string binDir() const { return dir_ / "bin"; }
  std::string log() const { return readText(dir_ / "out.log") + readText(dir_ / "err.log"); }

 private:
  TempDir dir_;
  unsigned short httpPort_ = 0;
  unsigned short tlsPort_ = 0;
  std::unique_ptr<ChildProcess> proc_;
  std::string failure_;
};

}  // namespace ingress::test
