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
struct nodeTask {
  std::string TaskID;
  std::string DeploymentID;
  std::string AppID;
  std::string TaskType;
  std::string Status;
  Timestamp CreatedAt;  // the zero time when the file had none
  std::optional<Timestamp> StartedAt;
  std::optional<Timestamp> FinishedAt;
  std::int64_t RetryCount = 0;
  std::string LogsPath;
  // Numbers inside Result and Error are held as doubles.
  std::optional<json::Object> Result;
  std::optional<json::Object> Error;
};

// Reads one record from `value`. Keys match fields exactly or without regard to letter case,
// unknown keys are ignored, a member of the wrong JSON type leaves its field empty; a value
// that is not an object gives a record with every field empty. Inside "result" and "error"
// every member is kept, with integers turned into doubles.
// Fails when a time stamp member holds anything but null or an RFC 3339 string: the error
// names the member, e.g. `"created_at": parsing time "x": ...`.
Result<nodeTask> readTask(const json::Value& value);

// Writes `task` as one object, members in declaration order: "started_at" and "finished_at"
// only when set, "result" and "error" only when present and not empty; time stamps as RFC
// 3339 with their own zone and as many fraction digits as they need.
void writeTask(json::Writer& out, const nodeTask& task);

}  // namespace ingress
