/*
 * Renders a NodeResponse as the JSON body of an answer. Both entry points end in
 * writeNodeResponse, which writes the same five keys whatever the outcome; the failure form only
 * builds the error map first.
 */
#include "api/envelope.h"

#include "core/json_write.h"

namespace ingress {

namespace {

void writeMap(json::Writer& out, const json::Object* map) {
  if (map == nullptr) {
    out.null();
  } else {
    out.object(*map);
  }
}

std::string_view statusWord(const NodeResponse& envelope) {
  switch (envelope.status) {
    case EnvelopeStatus::kSuccess: return "success";
    case EnvelopeStatus::kFailed: return "failed";
    case EnvelopeStatus::kTask: return envelope.taskStatus;
  }
  // Reached only by a value outside the enum, which then reads as a failure.
  return "failed";
}

}  // namespace

void writeNodeResponse(Response& w, const NodeResponse& envelope) {
  if (w.contentType.empty()) w.contentType = "application/json";
  // Members in ascending byte order of their keys, as for every JSON object we write.
  json::Writer out(json::Layout::kCompact);
  out.beginObject();
  out.key("data");
  writeMap(out, envelope.data);
  out.key("error");
  writeMap(out, envelope.error);
  out.key("message");
  out.string(envelope.message);
  out.key("status");
  out.string(statusWord(envelope));
  out.key("task_id");
  out.string(envelope.taskID);
  out.endObject();
  // Replaces any body already there; w.status is left alone, so a failed envelope does not by
  // itself change the HTTP status.
  w.body = out.take();
  w.body.push_back('\n');
}

void writeNodeFailure(Response& w, std::string_view message, const json::Object* data) {
  // The envelope only points at this map, so it must live until writeNodeResponse has returned.
  const json::Object error{{"message", message}};
  writeNodeResponse(
      w, {.status = EnvelopeStatus::kFailed, .message = message, .data = data, .error = &error});
}

}  // namespace ingress
