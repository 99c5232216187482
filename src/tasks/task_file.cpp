#include "tasks/task_file.h"

#include "core/files.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "core/unicode.h"

namespace ingress {

std::string taskFilePath(std::string_view configDir) {
  return pathJoin(pathDir(configDir), "tasks.json");
}

DecodedTaskFile decodeTaskFile(std::string_view text) {
  DecodedTaskFile out;
  auto doc = json::parse(text);
  if (!doc) {
    out.stopped = doc.error();
    return out;
  }
  const json::Fields top(*doc, "task file");
  // A document of another shape holds nothing this store can keep: it is set aside whole.
  if (top.error()) {
    out.stopped = *top.error();
    return out;
  }
  const json::Value* tasks = top.find("tasks");
  if (tasks == nullptr) {
    // Fields::find hides null: tell "tasks": null from an absent member.
    bool isNull = false;
    if (doc->isObject()) {
      for (const auto& [key, value] : doc->asObject().members()) {
        if (key == "tasks" || equalFold(key, "tasks")) isNull = value.isNull();
      }
    }
    if (isNull) out.tasks.reset();
    return out;
  }
  if (!tasks->isObject()) {
    out.stopped = Error("\"tasks\" is not an object");
    return out;
  }
  // Document order, so that a bad time stamp keeps the records before it.
  for (const auto& [id, value] : tasks->asObject().members()) {
    if (value.isNull()) {
      (*out.tasks)[id] = nullptr;
      continue;
    }
    auto task = readTask(value);
    if (!task) {
      out.stopped = Error::wrap("task \"" + id + "\": ", task.error());
      return out;
    }
    (*out.tasks)[id] = std::make_shared<const nodeTask>(std::move(*task));
  }
  return out;
}

std::string encodeTaskFile(const std::optional<TaskMap>& tasks) {
  json::Writer out(json::Layout::Indented);
  out.beginObject();
  out.key("tasks");
  if (!tasks) {
    out.null();
  } else {
    out.beginObject();
    for (const auto& [id, task] : *tasks) {
      out.key(id);
      if (task) {
        writeTask(out, *task);
      } else {
        out.null();
      }
    }
    out.endObject();
  }
  out.endObject();
  return out.take();
}

}  // namespace ingress
