// Telling the service manager about the daemon's state (readiness, stop).
#pragma once

namespace ingress {

// "READY=1": the node API's listener is bound and accepting. Without NOTIFY_SOCKET in the
// environment (not started by a service manager that asked for it) these do nothing.
void notifyReady();

// "STOPPING=1": an orderly stop has begun.
void notifyStopping();

}  // namespace ingress
