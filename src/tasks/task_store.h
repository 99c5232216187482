// The task store: task records held in memory and persisted in the task file. The daemon
// never adds a record; the panel reads records and acknowledges (removes) them.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/host.h"
#include "core/mutex.h"
#include "tasks/task_file.h"

namespace ingress {

class TaskStore;

// Loads the store from the task file at `path`; never fails. A missing file gives an empty
// store. A file that exists but cannot be read, is not well-formed JSON or holds a bad time
// stamp is renamed to "<path>.set-aside-<UTC time>" (one log entry naming both paths), so
// that the next save loses nothing; the store then holds what was decoded before the fault.
// Its time stamps are read from `clock`, which must outlive the store.
std::shared_ptr<TaskStore> loadTaskStore(std::string path, Clock& clock);

// Removes the temporary files that saves of an earlier run left beside the task file at
// `path` (isTemporaryFileName: the run ended mid-save), logging each (core/leftovers). For
// start-up, before loadTaskStore.
void removeTaskFileLeftovers(const std::string& path, Host& host);

class TaskStore {
 public:
  TaskStore(std::string path, Clock& clock) : path_(std::move(path)), clock_(clock) {}

  // The record filed under `id`, or nullptr (also for an entry that holds no record). The
  // record stays valid after its entry is removed.
  std::shared_ptr<const TaskRecord> get(std::string_view id) const EXCLUDES(mu_);

  // Acknowledges `id`: removes its entry, if any, and saves the store in any case. When the
  // save fails the entry stays, so the store keeps matching the task file, and the save's
  // error comes back. (Named `remove` because `delete` is a C++ keyword.)
  Status remove(std::string_view id) EXCLUDES(mu_);

  // The start-up sweep: every record whose status is exactly "running" becomes "hung", with
  // finished_at now (UTC, from the clock) and the error {"cleanup_required": true, "message": "node
  // restarted while task was running"}; then saves, also when nothing changed.
  void recoverRunningTasks() EXCLUDES(mu_);

  // How many records hold each status, as of the last change. Never waits for a save, so it
  // may be called where blocking is not allowed.
  std::map<std::string, std::size_t> countByStatus() const EXCLUDES(countsMu_);

 private:
  friend std::shared_ptr<TaskStore> loadTaskStore(std::string path, Clock& clock);

  // Writes the whole store to the task file in one step (temporary file, fsync, rename,
  // fsync of the directory), creating its directory first. On a failure the task file is
  // left as it was and replaceFile's error comes back; the next save writes the whole store
  // again.
  Status saveLocked() REQUIRES(mu_);
  // Refreshes statusCounts_ from tasks_.
  void recountLocked() REQUIRES(mu_) EXCLUDES(countsMu_);

  const std::string path_;
  Clock& clock_;
  // Guards tasks_ and the task file; held across a save so that saves never overlap.
  mutable Mutex mu_;
  std::optional<TaskMap> tasks_ GUARDED_BY(mu_) = TaskMap{};
  // The saved form of each entry of tasks_, made by the first save after a change to records
  // and kept in step with tasks_ after it: records never change once the sweep has run, so
  // a save after an acknowledgement joins texts instead of encoding every record again.
  std::optional<TaskEntries> encoded_ GUARDED_BY(mu_);
  // Never held across a save.
  mutable Mutex countsMu_;
  std::map<std::string, std::size_t> statusCounts_ GUARDED_BY(countsMu_);
};

}  // namespace ingress
