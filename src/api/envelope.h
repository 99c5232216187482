// The response envelope every node API answer carries:
// {"data":...,"error":...,"message":"...","status":"...","task_id":"..."} + "\n".
#pragma once

#include <string_view>

#include "api/http.h"
#include "core/json.h"

namespace ingress {

// What the envelope's "status" says.
enum class EnvelopeStatus {
  kSuccess,  // "success"
  kFailed,   // "failed"
  kTask,     // a task's own status word, NodeResponse::taskStatus, written as it is
};

// One answer's envelope. Built with designated initialisers; what is left out is empty: an
// empty task id, and data and error written as null.
struct NodeResponse {
  EnvelopeStatus status = EnvelopeStatus::kSuccess;
  std::string_view message;
  std::string_view taskStatus;  // with EnvelopeStatus::kTask only
  std::string_view taskID;
  const json::Object* data = nullptr;   // nullptr: null; an empty map: {}
  const json::Object* error = nullptr;  // nullptr: null; an empty map: {}
};

// Writes the envelope as w's body. Sets Content-Type to "application/json" unless the caller
// set one; keeps a status the caller set (200 otherwise).
void writeNodeResponse(Response& w, const NodeResponse& envelope);

// The failure answer of the feature routes: status "failed", `message` both as the envelope's
// message and as error {"message": ...}, and `data` (null when absent).
void writeNodeFailure(Response& w, std::string_view message, const json::Object* data = nullptr);

}  // namespace ingress
