// The response envelope every node API answer carries:
// {"data":...,"error":...,"message":"...","status":"...","task_id":"..."} + "\n".
#pragma once

#include <string_view>

#include "api/http.h"
#include "core/json.h"

namespace ingress {

// Writes the envelope as w's body. Sets Content-Type to "application/json" unless the caller
// set one; keeps a status the caller set (200 otherwise). An absent (nullptr) data or errObj
// is written as null, a present empty one as {}.
void writeNodeResponse(Response& w, std::string_view status, std::string_view message,
                       std::string_view taskID, const json::Object* data,
                       const json::Object* errObj);

// The failure answer of the feature routes: status "failed", `message` both as the envelope's
// message and as error {"message": ...}, and `data` (null when absent).
void writeNodeFailure(Response& w, std::string_view message, const json::Object* data = nullptr);

}  // namespace ingress
