/*
 * Answers requests about one task by splitting the path after the prefix into an id and an
 * optional action. An acknowledgement removes the task from the store, and any other request turns
 * the stored record into a response.
 */
#include "tasks/task_route.h"

#include <string>
#include <string_view>

#include "api/envelope.h"

namespace ingress {

void handleTaskRequest(TaskStore& store, const Request& r, Response& w) {
  std::string_view rest = r.path;
  if (rest.starts_with(kTaskRoutePrefix)) rest.remove_prefix(kTaskRoutePrefix.size());

  const std::size_t slash = rest.find('/');
  // Without a slash, npos makes substr take all of rest. "t1/ack/x" gives "t1" here and "ack"
  // below.
  const std::string_view id = rest.substr(0, slash);
  if (slash != std::string_view::npos && r.method == "POST") {
    const std::string_view after = rest.substr(slash + 1);
    if (after.substr(0, after.find('/')) == "ack") {
      if (Status saved = store.remove(id); !saved) {
        writeNodeFailure(w, "task acknowledgement not saved: " + saved.error().message());
        return;
      }
      writeNodeResponse(w, {.message = "task acknowledged"});
      return;
    }
  }

  // Holding the shared pointer keeps result and error valid while the response is built from
  // pointers into them, even if another request removes the task.
  const std::shared_ptr<const TaskRecord> task = store.get(id);
  if (!task) {
    const json::Object error{{"code", "not_found"}};
    writeNodeResponse(
        w, {.status = EnvelopeStatus::kFailed, .message = "task not found", .error = &error});
    return;
  }
  // A completed task reads "success"; every other status word is passed on as it is.
  const bool completed = task->status == "completed";
  const std::string message = "task " + task->status;
  writeNodeResponse(w, {.status = completed ? EnvelopeStatus::kSuccess : EnvelopeStatus::kTask,
                        .message = message,
                        .taskStatus = task->status,
                        .taskID = task->taskID,
                        .data = task->result ? &*task->result : nullptr,
                        .error = task->error ? &*task->error : nullptr});
}

}  // namespace ingress
