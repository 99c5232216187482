/*
 * Answers the health check and unmatched requests, both through the common envelope. The health
 * answer is rendered when its handler is made, then copied per request.
 */
#include "api/health.h"

#include "api/envelope.h"
#include "core/build_info.h"

namespace ingress {

void handleHealth(const NodeSettings& cfg, const Request&, Response& w) {
  const json::Object data{
      {"daemon_version", kVersion},
      {"message", "ingress active API reachable"},
      {"node_id", cfg.nodeID},
      {"node_type", "ingress"},
  };
  writeNodeResponse(w, {.message = "ingress node healthy", .data = &data});
}

Handler healthHandler(const NodeSettings& cfg) {
  Response answer;
  handleHealth(cfg, Request{}, answer);
  // The closure owns the finished answer and keeps no reference to cfg.
  return [answer = std::move(answer)](const Request&, Response& w) { w = answer; };
}

void handleNotFound(const Request&, Response& w) {
  // Set here because writeNodeResponse would keep a type already present.
  w.contentType = "application/json";
  w.status = 404;
  const json::Object error{{"code", "not_found"}};
  writeNodeResponse(w,
                    {.status = EnvelopeStatus::kFailed, .message = "not found", .error = &error});
}

}  // namespace ingress
