/*
 * Builds finished task records from their index alone and encodes them as one text, so equal
 * counts yield equal records. The ids come from seededTaskID, which lets a caller name a seeded
 * record without reading the file.
 */
#include "seed_tasks.h"

#include <cstdio>

#include "tasks/task_file.h"

namespace ingress::bench {

// The zero padding keeps text order equal to numeric order up to index 999999.
std::string seededTaskID(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "task-%06d", i);
  return id;
}

std::string seededTaskFile(int count) {
  constexpr std::int64_t kStart = 1767225600;  // 2026-01-01T00:00:00Z
  TaskMap tasks;
  for (int i = 0; i < count; ++i) {
    auto task = std::make_shared<TaskRecord>();
    task->taskID = seededTaskID(i);
    task->deploymentID = "dep-" + std::to_string(100000 + i);
    task->appID = "app-" + std::to_string(i % 97);
    task->taskType = i % 3 == 0 ? "ssl_configure" : "ingress_configure";
    // Tasks are created a minute apart: number 2 at kStart + 120.125 s, started at + 121 s and
    // finished at + 129.5 s.
    task->createdAt = {.seconds = kStart + i * 60, .nanos = 125000000};
    task->startedAt = Timestamp{.seconds = kStart + i * 60 + 1};
    task->finishedAt = Timestamp{.seconds = kStart + i * 60 + 9, .nanos = 500000000};
    task->logsPath = "/var/log/tamrel/tasks/" + task->taskID + ".log";
    // Indexes 9, 19, 29 and so on fail; 9 is also an ssl_configure task, since 9 % 3 is 0.
    if (i % 10 == 9) {
      task->status = "failed";
      task->retryCount = 2;
      task->error = json::Object{{"message", "systemctl restart sevlo failed: exit status 1"},
                                 {"cleanup_required", false}};
    } else {
      task->status = "completed";
      task->result = json::Object{{"domain", task->appID + ".example.com"},
                                  {"certificate_type", "letsencrypt"},
                                  {"duration_ms", 8250 + i % 1000}};
    }
    tasks[task->taskID] = std::move(task);
  }
  return encodeTaskFile(tasks);
}

}  // namespace ingress::bench
