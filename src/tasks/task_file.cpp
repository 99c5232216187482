#include "tasks/task_file.h"

#include "core/files.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "core/unicode.h"

namespace ingress {
namespace {

// The saver writes bytes that are not valid UTF-8 as \ufffd. Holding every id, text and key
// that way from the start keeps the store equal to what its save loads back as; ids that
// differ only in such bytes are then one id, the later record counting, as in a reload.
void holdValidUTF8(json::Value& doc) {
  json::walk(doc, [](json::Value& v) {
    if (v.isString()) {
      v = json::Value(toValidUTF8(v.asString()));
    } else if (v.isObject()) {
      for (auto& member : v.asObject().members()) member.first = toValidUTF8(member.first);
    }
  });
}

}  // namespace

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
  holdValidUTF8(*doc);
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
    (*out.tasks)[id] = std::make_shared<const TaskRecord>(std::move(*task));
  }
  return out;
}

std::string encodeTaskFile(const std::optional<TaskMap>& tasks) {
  if (!tasks) return joinTaskFile(nullptr);
  const TaskEntries entries = encodeTaskEntries(*tasks);
  return joinTaskFile(&entries);
}

TaskEntries encodeTaskEntries(const TaskMap& tasks) {
  // Members of the "tasks" object sit two levels deep: four more spaces after every line
  // break of a record written on its own (JSON strings hold no raw line breaks).
  constexpr std::string_view kIndent = "    ";
  TaskEntries entries;
  for (const auto& [id, task] : tasks) {
    json::Writer record(json::Layout::kIndented);
    if (task) {
      writeTask(record, *task);
    } else {
      record.null();
    }
    std::string entry(kIndent);
    json::appendQuoted(entry, id);
    entry.append(": ");
    for (char c : record.text()) {
      entry.push_back(c);
      if (c == '\n') entry.append(kIndent);
    }
    entries.emplace_hint(entries.end(), id, std::move(entry));
  }
  return entries;
}

std::string joinTaskFile(const TaskEntries* entries) {
  constexpr std::string_view kHead = "{\n  \"tasks\": ";
  if (entries == nullptr) return std::string(kHead) + "null\n}";
  if (entries->empty()) return std::string(kHead) + "{}\n}";
  std::size_t size = kHead.size() + 16;
  for (const auto& [id, entry] : *entries) size += entry.size() + 2;
  std::string out;
  out.reserve(size);
  out.append(kHead).append("{\n");
  bool first = true;
  for (const auto& [id, entry] : *entries) {
    if (!first) out.append(",\n");
    first = false;
    out.append(entry);
  }
  out.append("\n  }\n}");
  return out;
}

}  // namespace ingress
