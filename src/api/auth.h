// The bearer-token check that guards every node API route.
#pragma once

#include <string>
#include <string_view>

#include "api/http.h"

namespace ingress {

// True when `authorization` is exactly "Bearer " + `token` (compared in constant time).
// Always false for an empty token.
bool authorizedByPanel(std::string_view token, std::string_view authorization);

// The gate of every node API route, given the node API token the panel handed over at
// start-up: true when the request's Authorization is right (authorizedByPanel), leaving
// `w` alone; otherwise `w` gets 401 and the envelope {"data":null,"error":{"code":
// "unauthorized"},"message":"unauthorized","status":"failed","task_id":""}. It reads only the
// header, so the server runs it before the body and before the handler is dispatched.
// Refusals are not logged and send no challenge header.
bool requirePanelAuth(std::string_view token, const Request& head, Response& w);

}  // namespace ingress
