// When the service manager last started a unit's main process: for the web server, the moment
// it last loaded its files from disk (a reload does not change it).
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/timestamp.h"

namespace ingress {

// The service manager's own socket, on which root asks it directly (as systemctl does).
inline constexpr std::string_view kServiceManagerSocket = "/run/systemd/private";

// The calendar time at which the service manager last started `unit`'s main process (its
// ExecMainStartTimestamp), asked over `socket` (the manager answers root in its own process
// namespace). `unit` is a unit name; ".service" is added when it has no suffix. Fails
// ("service manager: <reason>") when the manager cannot be reached or asked, and with "<unit>
// has not been started" when it knows no start of it.
Result<Timestamp> unitMainStartTime(std::string_view unit,
                                    std::string_view socket = kServiceManagerSocket);

}  // namespace ingress
