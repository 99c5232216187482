/*
 * Keeps task records in memory and writes the whole set back to a JSON file after a removal and
 * after the start-up sweep. Loading reads that file once and renames it when it cannot be read or
 * decoded in full, keeping the records that were decoded. Lookups, removals and the sweep share
 * one mutex, which stays held during the save. A removal drops the matching saved text, so the
 * save joins what remains, while the sweep discards all saved texts and forces a fresh encoding.
 */
#include "tasks/task_queue.h"

#include <cstdio>

#include "core/files.h"
#include "core/log.h"
#include "core/timestamp.h"

namespace ingress {
namespace {

// "20260102T030405.123456789Z": sorts by time and holds no ":".
std::string setAsideStamp(const Timestamp& now) {
  std::string out;
  for (char c : formatRFC3339(now)) {
    if (c != '-' && c != ':' && c != 'Z') out.push_back(c);
  }
  // Nanos of 5 give ".000000005Z": the zero padding keeps names in time order, and 11 characters
  // plus the terminator fit.
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09dZ", static_cast<int>(now.nanos));
  return out + fraction;
}

// Renames the task file out of the way of the next save, so nothing it held is lost.
void setAside(const std::string& path, const Error& why) {
  const std::string aside = path + ".set-aside-" + setAsideStamp(nowUTC());
  const std::string head = "task file " + path + " could not be loaded in full (" +
                           why.message() + "); ";
  if (Status moved = renameFile(path, aside); !moved) {
    logPrint(head + "setting it aside failed: " + moved.error().message());
    return;
  }
  logPrint(head + "set aside as " + aside);
}

}  // namespace

std::shared_ptr<durableTaskQueue> loadTaskQueue(std::string path) {
  auto queue = std::make_shared<durableTaskQueue>(std::move(path));
  auto text = readFile(queue->path);
  if (!text) {
    // No file yet is the usual first start; anything else there is kept for a person to see.
    if (text.error().code() != ErrorCode::kNotFound) setAside(queue->path, text.error());
    return queue;
  }
  DecodedTaskFile decoded = decodeTaskFile(*text);
  queue->Tasks = std::move(decoded.tasks);
  // Records before a bad one are already in Tasks, and the next save writes only those to path, so
  // the full file has to be moved first.
  if (decoded.stopped) setAside(queue->path, *decoded.stopped);
  return queue;
}

std::shared_ptr<const nodeTask> durableTaskQueue::get(std::string_view id) const {
  std::lock_guard lock(mu);
  if (!Tasks) return nullptr;
  auto it = Tasks->find(id);
  return it == Tasks->end() ? nullptr : it->second;
}

void durableTaskQueue::remove(std::string_view id) {
  std::lock_guard lock(mu);
  if (Tasks) {
    if (auto it = Tasks->find(id); it != Tasks->end()) Tasks->erase(it);
  }
  if (encoded) {
    if (auto it = encoded->find(id); it != encoded->end()) encoded->erase(it);
  }
  saveLocked();
}

void durableTaskQueue::recoverRunningTasks() {
  std::lock_guard lock(mu);
  if (Tasks) {
    for (auto& [id, task] : *Tasks) {
      if (!task || task->Status != "running") continue;
      // get hands out shared records, so the change goes into a copy and a caller's record stays
      // as it was.
      auto hung = std::make_shared<nodeTask>(*task);
      hung->Status = "hung";
      hung->FinishedAt = nowUTC();
      hung->Error = json::Object{
          {"message", "node restarted while task was running"},
          {"cleanup_required", true},
      };
      task = std::move(hung);
    }
  }
  encoded.reset();
  saveLocked();
}

void durableTaskQueue::saveLocked() {
  (void)makeDirectories(pathDir(path));
  if (Tasks && !encoded) encoded = encodeTaskEntries(*Tasks);
  (void)replaceFile(path, joinTaskFile(Tasks ? &*encoded : nullptr));
}

}  // namespace ingress
