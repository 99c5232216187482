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

}  // namespace

void writeNodeResponse(Response& w, std::string_view status, std::string_view message,
                       std::string_view taskID, const json::Object* data,
                       const json::Object* errObj) {
  if (w.contentType.empty()) w.contentType = "application/json";
  // Members in ascending byte order of their keys, as for every JSON object we write.
  json::Writer out(json::Layout::kCompact);
  out.beginObject();
  out.key("data");
  writeMap(out, data);
  out.key("error");
  writeMap(out, errObj);
  out.key("message");
  out.string(message);
  out.key("status");
  out.string(status);
  out.key("task_id");
  out.string(taskID);
  out.endObject();
  w.body = out.take();
  w.body.push_back('\n');
}

void writeNodeFailure(Response& w, std::string_view message, const json::Object* data) {
  const json::Object error{{"message", message}};
  writeNodeResponse(w, "failed", message, "", data, &error);
}

}  // namespace ingress
