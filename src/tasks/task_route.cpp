#include "tasks/task_route.h"

#include <string>
#include <string_view>

#include "api/envelope.h"

namespace ingress {

void handleTaskRequest(TaskStore& store, const Request& r, Response& w) {
  constexpr std::string_view kPrefix = "/v1/tasks/";
  std::string_view rest = r.path;
  if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());

  const std::size_t slash = rest.find('/');
  const std::string_view id = rest.substr(0, slash);
  if (slash != std::string_view::npos && r.method == "POST") {
    const std::string_view after = rest.substr(slash + 1);
    if (after.substr(0, after.find('/')) == "ack") {
      if (Status saved = store.remove(id); !saved) {
        writeNodeFailure(w, "task acknowledgement not saved: " + saved.error().message());
        return;
      }
      writeNodeResponse(w, "success", "task acknowledged", "", nullptr, nullptr);
      return;
    }
  }

  const std::shared_ptr<const TaskRecord> task = store.get(id);
  if (!task) {
    const json::Object error{{"code", "not_found"}};
    writeNodeResponse(w, "failed", "task not found", "", nullptr, &error);
    return;
  }
  const std::string status = task->status == "completed" ? "success" : task->status;
  writeNodeResponse(w, status, "task " + task->status, task->taskID,
                    task->result ? &*task->result : nullptr, task->error ? &*task->error : nullptr);
}

}  // namespace ingress
