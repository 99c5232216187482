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

// The gate of every node API route: true when the request's Authorization is right, leaving
// `w` alone; otherwise `w` gets 401 and the envelope {"data":null,"error":{"code":
// "unauthorized"},"message":"unauthorized","status":"failed","task_id":""}. It reads only the
// header, so the server runs it before the body and before the handler is dispatched.
// Refusals are not logged and send no challenge header.
bool requirePanelAuth(const Request& head, Response& w);

}  // namespace ingress
