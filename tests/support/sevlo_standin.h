// The stand-in web server inside the test container: the unit `sevlo` from
// tests/fixtures/systemd/, which counts its starts in /run/sevlo-starts.
#pragma once

#include <string>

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

}  // namespace ingress::test
