// The task status route, "/v1/tasks/" and every path below it, for every method.
#pragma once

#include <string_view>

#include "api/http.h"
#include "tasks/task_store.h"

namespace ingress {

// Where the route is mounted: this prefix and every path below it.
inline constexpr std::string_view kTaskRoutePrefix = "/v1/tasks/";

// Reads only the method and the decoded path, split at "/" after "/v1/tasks/": the first
// segment is the task id (possibly empty).
// - POST with "ack" as second segment (further segments ignored): removes the task and
//   answers "success" / "task acknowledged", whether or not the id was in the store. When
//   the task file cannot be saved the task stays, and the answer is "failed" / "task
//   acknowledgement not saved: <cause>" with error {"message": <the same text>}.
// - Anything else reads the task: status "success" when its status is "completed", else its
//   status as is; message "task <status>"; task_id the record's own; data and error its
//   result and error (null when absent). Unknown id: "failed" / "task not found" with error
//   {"code":"not_found"}.
// Every answer has HTTP status 200.
void handleTaskRequest(TaskStore& store, const Request& r, Response& w);

}  // namespace ingress
