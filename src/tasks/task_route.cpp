#include "tasks/task_route.h"

#include <string>
#include <string_view>

#include "api/envelope.h"

namespace ingress {

void handleTaskRequest(durableTaskQueue& queue, const Request& r, Response& w) {
  constexpr std::string_view kPrefix = "/v1/tasks/";
  std::string_view rest = r.path;
  if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());

  const std::size_t slash = rest.find('/');
  const std::string_view id = rest.substr(0, slash);
  if (slash != std::string_view::npos && r.method == "POST") {
    const std::string_view after = rest.substr(slash + 1);
    if (after.substr(0, after.find('/')) == "ack") {
      queue.remove(id);
      writeNodeResponse(w, "success", "task acknowledged", "", nullptr, nullptr);
      return;
    }
  }

  const std::shared_ptr<const nodeTask> task = queue.get(id);
  if (!task) {
    const json::Object error{{"code", "not_found"}};
    writeNodeResponse(w, "failed", "task not found", "", nullptr, &error);
    return;
  }
  const std::string status = task->Status == "completed" ? "success" : task->Status;
  writeNodeResponse(w, status, "task " + task->Status, task->TaskID,
                    task->Result ? &*task->Result : nullptr,
                    task->Error ? &*task->Error : nullptr);
}

}  // namespace ingress
