/*
 * Converts a task record between a parsed JSON value and JSON text. In reading, only a bad time
 * stamp returns an error. The writer spells out the same member names by hand, so a field added on
 * one side needs its counterpart on the other. The two are not exact mirrors: an empty result or
 * error is dropped on writing and reads back as absent.
 */
#include "tasks/task.h"

#include <utility>

#include "core/json_read.h"

namespace ingress {
namespace {

// Numbers in a task's result and error are doubles, so they are written back in the
// shortest double form.
void holdNumbersAsDoubles(json::Object& object) {
  json::walk(object, [](json::Value& v) {
    // Integers beyond 2^53 can lose precision here: 9007199254740993 becomes 9007199254740992.
    if (v.isInt()) v = json::Value(static_cast<double>(v.asInt()));
  });
}

std::optional<json::Object> readMap(json::Fields& fields, std::string_view name) {
  const json::Object* found = fields.object(name);
  if (found == nullptr) return std::nullopt;
  // A copy, because the object found belongs to the const value being read.
  json::Object map = *found;
  holdNumbersAsDoubles(map);
  return map;
}

// null and absence leave the time stamp unset; anything else must be an RFC 3339 string.
Result<std::optional<Timestamp>> readTime(const json::Fields& fields, std::string_view name) {
  const json::Value* v = fields.find(name);
  if (v == nullptr) return std::optional<Timestamp>();
  if (!v->isString()) {
    return fail("\"" + std::string(name) + "\": time stamp is not a JSON string");
  }
  auto t = parseRFC3339(v->asString());
  if (!t) return fail(Error::wrap("\"" + std::string(name) + "\": ", t.error()));
  return std::optional<Timestamp>(*t);
}

void writeTime(json::Writer& out, std::string_view key, const Timestamp& t) {
  out.key(key);
  out.string(formatRFC3339Nano(t));
}

void writeMap(json::Writer& out, std::string_view key, const std::optional<json::Object>& map) {
  // Once skipped, an empty map looks the same as an absent one in the text, which is why TaskEntry
  // keeps a mark for it.
  if (!map || map->empty()) return;
  out.key(key);
  // Writer::value sorts the keys.
  out.value(json::Value(*map));
}

}  // namespace

Result<TaskRecord> readTask(const json::Value& value) {
  json::Fields f(value, "task");
  TaskRecord t;
  t.taskID = f.string("task_id");
  t.deploymentID = f.string("deployment_id");
  t.appID = f.string("app_id");
  t.taskType = f.string("task_type");
  t.status = f.string("status");
  auto created = readTime(f, "created_at");
  if (!created) return fail(created.error());
  // The check above was for an error, this one is for a value: null or absence keeps the default
  // createdAt.
  if (*created) t.createdAt = **created;
  auto started = readTime(f, "started_at");
  if (!started) return fail(started.error());
  t.startedAt = *started;
  auto finished = readTime(f, "finished_at");
  if (!finished) return fail(finished.error());
  t.finishedAt = *finished;
  t.retryCount = f.integer("retry_count");
  t.logsPath = f.string("logs_path");
  t.result = readMap(f, "result");
  t.error = readMap(f, "error");
  return t;
}

void writeTask(json::Writer& out, const TaskRecord& task) {
  out.beginObject();
  out.key("task_id");
  out.string(task.taskID);
  out.key("deployment_id");
  out.string(task.deploymentID);
  out.key("app_id");
  out.string(task.appID);
  out.key("task_type");
  out.string(task.taskType);
  out.key("status");
  out.string(task.status);
  // Unlike the two optional times below, this is written even when the record was read without
  // one, so an absent created_at comes back as the zero time.
  writeTime(out, "created_at", task.createdAt);
  if (task.startedAt) writeTime(out, "started_at", *task.startedAt);
  if (task.finishedAt) writeTime(out, "finished_at", *task.finishedAt);
  out.key("retry_count");
  out.integer(task.retryCount);
  out.key("logs_path");
  out.string(task.logsPath);
  writeMap(out, "result", task.result);
  writeMap(out, "error", task.error);
  out.endObject();
}

}  // namespace ingress
