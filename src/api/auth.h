// The bearer-token check that guards every node API route.
#pragma once

#include <string>
#include <string_view>

#include "api/http.h"

namespace ingress {

// Stores the node API token. Called once at start-up, before the listener opens; the token is
// read without a lock afterwards.
void setActiveNodeAPIToken(std::string token);

// True when `authorization` is exactly "Bearer " + the active token (compared in constant
// time). Always false while no token is set.
bool authorizedByPanel(std::string_view authorization);

// Wraps `next`: a request whose Authorization is right goes on unchanged; any other gets 401
// and the envelope {"data":null,"error":{"code":"unauthorized"},"message":"unauthorized",
// "status":"failed","task_id":""}. Refusals are not logged and send no challenge header.
Handler requirePanelAuth(Handler next);

}  // namespace ingress
