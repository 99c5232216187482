#include "tasks/task_store.h"

#include <algorithm>
#include <cstdio>
#include <exception>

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
    logPrint(head + "setting it aside failed: " + moved.error().message(), LogPriority::kFailure);
    return;
  }
  logPrint(head + "set aside as " + aside, LogPriority::kFailure);
}

bool idBefore(const TaskEntry& entry, std::string_view id) { return entry.id() < id; }

}  // namespace

std::shared_ptr<TaskStore> loadTaskStore(std::string path, Clock& clock, TaskFileWriter write) {
  if (!write) {
    write = [](const std::string& p, std::span<const std::string_view> parts) {
      return replaceFile(p, parts);
    };
  }
  auto store = std::make_shared<TaskStore>(std::move(path), clock, std::move(write));
  auto text = readFile(store->path_);
  if (!text) {
    // No file yet is the usual first start; anything else there is kept for a person to see.
    if (text.error().code() != ErrorCode::kNotFound) setAside(store->path_, text.error(), clock);
    return store;
  }
  TaskFileEntries decoded = decodeTaskEntries(*text);
  // The text is as large as the store: its memory goes back before anything else is done.
  std::string().swap(*text);
  MutexLock lock(store->mu_);  // not shared yet; taken so that every use of entries_ is under it
  store->entries_ = std::move(decoded.entries);
  {
    MutexLock counts(store->countsMu_);
    store->statusCounts_ = std::move(decoded.statusCounts);
  }
  if (decoded.stopped) setAside(store->path_, *decoded.stopped, clock);
  return store;
}

TaskStore::TaskStore(std::string path, Clock& clock, TaskFileWriter write)
    : path_(std::move(path)), clock_(clock), write_(std::move(write)) {}

std::shared_ptr<const TaskRecord> TaskStore::get(std::string_view id) const {
  MutexLock lock(mu_);
  if (!entries_) return nullptr;
  const auto it = std::lower_bound(entries_->begin(), entries_->end(), id, idBefore);
  if (it == entries_->end() || it->id() != id) return nullptr;
  return it->record();
}

Status TaskStore::acknowledge(std::string_view id) {
  MutexLock lock(mu_);
  if (!next_) next_ = std::make_shared<Batch>();
  const std::shared_ptr<Batch> batch = next_;
  batch->ids.emplace_back(id);
  while (!batch->done) {
    if (saving_) {
      lock.wait(turnFreed_);
      continue;
    }
    // This caller saves for its whole batch. What it needs is made first: should that fail
    // (no memory), no save has begun and another caller of the batch takes it on.
    const std::vector<std::size_t> skip = positionsLocked(batch->ids);
    StatusCounts gone = countsAtLocked(skip);
    const std::vector<std::string_view> parts =
        taskFileParts(entries_ ? &*entries_ : nullptr, skip);
    // Acknowledgements from now on form the next batch. The turn keeps entries_, which the
    // parts point into, as it is while the file is written; status reads go on meanwhile, and
    // still find the entries being removed, as the file does.
    saving_ = true;
    next_.reset();
    lock.unlock();
    Status outcome = save(parts);
    lock.lock();
    if (outcome) eraseLocked(skip, gone);
    batch->outcome = std::move(outcome);
    batch->done = true;
    saving_ = false;
    turnFreed_.notify_all();
  }
  return batch->outcome;
}

void TaskStore::recoverRunningTasks() {
  MutexLock lock(mu_);
  // Start-up runs it before any acknowledgement can arrive; the lock is held across its save.
  while (saving_) lock.wait(turnFreed_);
  std::size_t swept = 0;
  if (entries_) {
    for (TaskEntry& entry : *entries_) {
      if (!entry.running()) continue;
      const std::shared_ptr<const TaskRecord> running = entry.record();
      if (!running) continue;
      TaskRecord hung = *running;
      hung.status = "hung";
      hung.finishedAt = clock_.now();
      hung.error = json::Object{
          {"message", "node restarted while task was running"},
          {"cleanup_required", true},
      };
      entry = TaskEntry(entry.id(), &hung);
      ++swept;
    }
  }
  if (swept > 0) {
    MutexLock counts(countsMu_);
    statusCounts_["running"] -= swept;
    if (statusCounts_["running"] == 0) statusCounts_.erase("running");
    statusCounts_["hung"] += swept;
  }
  // A failure here leaves the file as it was; the next acknowledgement saves everything.
  (void)save(taskFileParts(entries_ ? &*entries_ : nullptr));
}

std::size_t TaskStore::acknowledgementsWaiting() const {
  MutexLock lock(mu_);
  return next_ ? next_->ids.size() : 0;
}

StatusCounts TaskStore::countByStatus() const {
  MutexLock lock(countsMu_);
  return statusCounts_;
}

std::vector<std::size_t> TaskStore::positionsLocked(const std::vector<std::string>& ids) const {
  std::vector<std::size_t> at;
  if (!entries_) return at;
  for (const std::string& id : ids) {
    const auto it = std::lower_bound(entries_->begin(), entries_->end(), id, idBefore);
    if (it != entries_->end() && it->id() == id) {
      at.push_back(static_cast<std::size_t>(it - entries_->begin()));
    }
  }
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  return at;
}

StatusCounts TaskStore::countsAtLocked(std::span<const std::size_t> at) const {
  StatusCounts counts;
  for (std::size_t i : at) {
    if (const auto record = (*entries_)[i].record()) ++counts[record->status];
  }
  return counts;
}

void TaskStore::eraseLocked(std::span<const std::size_t> skip, const StatusCounts& gone) {
  if (skip.empty()) return;
  TaskEntries& entries = *entries_;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!skip.empty() && skip.front() == i) {
      skip = skip.subspan(1);
      continue;
    }
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
  MutexLock lock(countsMu_);
  for (const auto& [status, n] : gone) {
    const auto it = statusCounts_.find(status);
    if (it == statusCounts_.end()) continue;
    it->second -= std::min(n, it->second);
    if (it->second == 0) statusCounts_.erase(it);
  }
}

Status TaskStore::save(std::span<const std::string_view> parts) const {
  // An exception (no memory) becomes the save's error, so the turn is always given back.
  try {
    // A directory that cannot be made fails the write, which names the cause.
    (void)makeDirectories(pathDir(path_));
    return write_(path_, parts);
  } catch (const std::exception& e) {
    return fail(std::string("unexpected failure: ") + e.what());
  }
}

void removeTaskFileLeftovers(const std::string& path, Host& host) {
  removeLeftovers(
      host, pathDir(path),
      {{.what = "temporary task file", .directory = false, .matches = isTemporaryFileName}});
}

}  // namespace ingress
