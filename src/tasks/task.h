// One task record as the task file holds it, and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/json_write.h"
#include "core/timestamp.h"

namespace ingress {

// Fields in the order in which they are written. The daemon never makes a record; it only
// carries what the task file held, except that the start-up sweep marks running ones hung.
struct TaskRecord {
  std::string taskID;
  std::string deploymentID;
  std::string appID;
  std::string taskType;
  std::string status;
  Timestamp createdAt;  // the zero time when the file had none
  std::optional<Timestamp> startedAt;
  std::optional<Timestamp> finishedAt;
  std::int64_t retryCount = 0;
  std::string logsPath;
  // Numbers inside result and error are held as doubles.
  std::optional<json::Object> result;
  std::optional<json::Object> error;
};

// Reads one record from `value`. Keys match fields exactly or without regard to letter case,
// unknown keys are ignored, a member of the wrong JSON type leaves its field empty; a value
// that is not an object gives a record with every field empty. Inside "result" and "error"
// every member is kept, with integers turned into doubles.
// Fails when a time stamp member holds anything but null or an RFC 3339 string: the error
// names the member, e.g. `"created_at": parsing time "x": ...`.
Result<TaskRecord> readTask(const json::Value& value);

// Writes `task` as one object, members in declaration order: "started_at" and "finished_at"
// only when set, "result" and "error" only when present and not empty; time stamps as RFC
// 3339 with their own zone and as many fraction digits as they need.
void writeTask(json::Writer& out, const TaskRecord& task);

}  // namespace ingress
