#include "seed_tasks.h"

#include <cstdio>

#include "tasks/task_file.h"

namespace ingress::bench {

std::string seededTaskID(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "task-%06d", i);
  return id;
}

std::string seededTaskFile(int count) {
  constexpr std::int64_t kStart = 1767225600;  // 2026-01-01T00:00:00Z
  TaskMap tasks;
  for (int i = 0; i < count; ++i) {
    auto task = std::make_shared<nodeTask>();
    task->TaskID = seededTaskID(i);
    task->DeploymentID = "dep-" + std::to_string(100000 + i);
    task->AppID = "app-" + std::to_string(i % 97);
    task->TaskType = i % 3 == 0 ? "ssl_configure" : "ingress_configure";
    task->CreatedAt = {.seconds = kStart + i * 60, .nanos = 125000000};
    task->StartedAt = Timestamp{.seconds = kStart + i * 60 + 1};
    task->FinishedAt = Timestamp{.seconds = kStart + i * 60 + 9, .nanos = 500000000};
    task->LogsPath = "/var/log/tamrel/tasks/" + task->TaskID + ".log";
    if (i % 10 == 9) {
      task->Status = "failed";
      task->RetryCount = 2;
      task->Error = json::Object{{"message", "systemctl restart sevlo failed: exit status 1"},
                                 {"cleanup_required", false}};
    } else {
      task->Status = "completed";
      task->Result = json::Object{{"domain", task->AppID + ".example.com"},
                                  {"certificate_type", "letsencrypt"},
                                  {"duration_ms", 8250 + i % 1000}};
    }
    tasks[task->TaskID] = std::move(task);
  }
  return encodeTaskFile(tasks);
}

}  // namespace ingress::bench
