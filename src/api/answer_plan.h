// How the server answers a request whose header is complete, decided before its body is read.
#pragma once

#include <optional>
#include <string_view>

#include "api/http.h"
#include "api/router.h"

namespace ingress {

// How a request whose header is complete is answered: with an answer fixed before its body
// is read (a bad target, a redirect, no route, a gate's refusal), or by its route's handler.
struct Plan {
  std::optional<Response> fixed;
  const Route* route = nullptr;  // the route matched, also when its gate refused
  bool refused = false;          // the gate said no: the body is not waited for
  bool admitted = false;         // a gate said yes: the request showed what the gate asks for
};

// Fills `req`'s path and query from `target` and decides: a target that names no path or
// holds a malformed escape gets 400; a path the router redirects gets 301 with its Location
// (before any gate, so redirects need no token); a path no route matches gets 404; a gate
// that refuses gives its own answer (a gate that throws: 500), the plan is `refused` and names
// the route;
// otherwise the route's handler answers (`route` is set, `fixed` is empty), `admitted` when
// the route has a gate.
Plan plan(const Router& router, std::string_view target, Request& req);

// How much of a request's body the server reads, decided with its plan.
enum class BodyRead {
  kNone,  // none waited for: what arrived with the header is dropped, and the connection
          // closes after the answer
  kDrop,  // read to its end (up to kMaxBodyBytes) and dropped; the connection may stay
  kKeep,  // read (up to kMaxBodyBytes) and kept for the route's handler
};

// A body is kept only for a route's handler. A guest (a connection that has not shown the
// token) answered before the handler (refused, redirected, a bad target, no route) is not
// read and not kept: it closes, as a refusal does. A connection that has shown the token keeps
// its course after such an answer (its body is read and dropped); a refused request closes
// whoever sent it.
BodyRead bodyRead(const Plan& plan, bool guest);

}  // namespace ingress
