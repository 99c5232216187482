#include "tasks/task_store.h"

#include "core/files.h"
#include "core/leftovers.h"
#include "core/log.h"
#include "core/timestamp.h"

namespace ingress {
namespace {

// Renames the task file out of the way of the next save, so nothing it held is lost.
void setAside(const std::string& path, const Error& why, Clock& clock) {
  const std::string aside = path + ".set-aside-" + fileNameStamp(clock.now());
  const std::string head =
      "task file " + path + " could not be loaded in full (" + why.message() + "); ";
  if (Status moved = renameFile(path, aside); !moved) {
    logPrint(head + "setting it aside failed: " + moved.error().message());
    return;
  }
  logPrint(head + "set aside as " + aside);
}

}  // namespace

std::shared_ptr<TaskStore> loadTaskStore(std::string path, Clock& clock) {
  auto store = std::make_shared<TaskStore>(std::move(path), clock);
  auto text = readFile(store->path_);
  if (!text) {
    // No file yet is the usual first start; anything else there is kept for a person to see.
    if (text.error().code() != ErrorCode::kNotFound) setAside(store->path_, text.error(), clock);
    return store;
  }
  DecodedTaskFile decoded = decodeTaskFile(*text);
  MutexLock lock(store->mu_);  // not shared yet; taken so that every use of tasks_ is under it
  store->tasks_ = std::move(decoded.tasks);
  store->recountLocked();
  if (decoded.stopped) setAside(store->path_, *decoded.stopped, clock);
  return store;
}

std::shared_ptr<const TaskRecord> TaskStore::get(std::string_view id) const {
  MutexLock lock(mu_);
  if (!tasks_) return nullptr;
  auto it = tasks_->find(id);
  return it == tasks_->end() ? nullptr : it->second;
}

Status TaskStore::remove(std::string_view id) {
  MutexLock lock(mu_);
  // Taken out whole, to be put back as they were if the save fails.
  TaskMap::node_type task;
  TaskEntries::node_type entry;
  if (tasks_) {
    if (auto it = tasks_->find(id); it != tasks_->end()) task = tasks_->extract(it);
  }
  if (encoded_) {
    if (auto it = encoded_->find(id); it != encoded_->end()) entry = encoded_->extract(it);
  }
  Status saved = saveLocked();
  if (!saved) {
    if (task) tasks_->insert(std::move(task));
    if (entry) encoded_->insert(std::move(entry));
  }
  recountLocked();
  return saved;
}

void TaskStore::recoverRunningTasks() {
  MutexLock lock(mu_);
  if (tasks_) {
    for (auto& [id, task] : *tasks_) {
      if (!task || task->status != "running") continue;
      auto hung = std::make_shared<TaskRecord>(*task);
      hung->status = "hung";
      hung->finishedAt = clock_.now();
      hung->error = json::Object{
          {"message", "node restarted while task was running"},
          {"cleanup_required", true},
      };
      task = std::move(hung);
    }
  }
  encoded_.reset();
  recountLocked();
  // A failure here leaves the file as it was; the next acknowledgement saves everything.
  (void)saveLocked();
}

std::map<std::string, std::size_t> TaskStore::countByStatus() const {
  MutexLock lock(countsMu_);
  return statusCounts_;
}

void TaskStore::recountLocked() {
  std::map<std::string, std::size_t> counts;
  if (tasks_) {
    for (const auto& [id, task] : *tasks_) {
      if (task) ++counts[task->status];
    }
  }
  MutexLock lock(countsMu_);
  statusCounts_ = std::move(counts);
}

Status TaskStore::saveLocked() {
  // A directory that cannot be made fails the replace below, which names the cause.
  (void)makeDirectories(pathDir(path_));
  if (tasks_ && !encoded_) encoded_ = encodeTaskEntries(*tasks_);
  return replaceFile(path_, joinTaskFile(tasks_ ? &*encoded_ : nullptr));
}

void removeTaskFileLeftovers(const std::string& path, Host& host) {
  removeLeftovers(
      host, pathDir(path),
      {{.what = "temporary task file", .directory = false, .matches = isTemporaryFileName}});
}

}  // namespace ingress
