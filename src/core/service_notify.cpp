#include "core/service_notify.h"

#include <systemd/sd-daemon.h>

namespace ingress {

// A lost notification changes nothing the daemon does, so the outcome is not looked at.
void notifyReady() { (void)sd_notify(0, "READY=1"); }

void notifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace ingress
