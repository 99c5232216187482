/*
 * Turns a request's target into either a ready answer or a matched route, then derives from that
 * plan and the connection's standing what happens to the body.
 */
#include "api/answer_plan.h"

#include <string>

#include "api/request_target.h"
#include "api/response_text.h"

namespace ingress {

Plan plan(const Router& router, std::string_view target, Request& req) {
  const auto split = splitTarget(target);
  std::optional<std::string> path;
  if (split) path = decodeRequestPath(split->first);
  // An empty path covers both failures: a target that did not split and an escape that did not
  // decode.
  if (!path) return Plan{plainAnswer(400, "400 Bad Request")};
  req.path = std::move(*path);
  req.rawQuery = std::string(split->second);
  const Router::Decision d = router.resolve(req.path, req.rawQuery);
  if (d.redirect) {
    Response w;
    w.status = 301;
    w.headers.emplace_back("Location", *d.redirect);
    return Plan{std::move(w)};
  }
  if (d.route == nullptr) return Plan{plainAnswer(404, "404 page not found")};
  if (d.route->gate) {
    Response w;
    // Stays false if the gate throws, so an exception refuses the request instead of letting it
    // through.
    bool pass = false;
    try {
      pass = d.route->gate(req, w);
    } catch (...) {
      w = plainAnswer(500, "internal server error");
    }
    if (!pass) return Plan{std::move(w), d.route, true};
  }
  return Plan{std::nullopt, d.route, false, static_cast<bool>(d.route->gate)};
}

BodyRead bodyRead(const Plan& plan, bool guest) {
  // Checked before `guest`, so a guest's body still reaches a handler.
  if (!plan.fixed) return BodyRead::kKeep;
  if (plan.refused || guest) return BodyRead::kNone;
  return BodyRead::kDrop;
}

}  // namespace ingress
