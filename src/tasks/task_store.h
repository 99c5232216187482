// The task store: task records held in memory and persisted in the task file. The daemon
// never adds a record; the panel reads records and acknowledges (removes) them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/host.h"
#include "core/mutex.h"
#include "tasks/task_file.h"

namespace ingress {

class TaskStore;

// How a store writes the task file: `parts` one after another as the whole file at `path`, in
// one step. The daemon's is replaceFile (temporary file, fsync, rename, fsync of the
// directory); tests hand in one that counts, holds or fails saves.
using TaskFileWriter =
    std::function<Status(const std::string& path, std::span<const std::string_view> parts)>;

// Loads the store from the task file at `path`; never fails. A missing file gives an empty
// store. A file that exists but cannot be read, is not well-formed JSON or holds a bad time
// stamp is renamed to "<path>.set-aside-<UTC time>" (one log entry naming both paths), so
// that the next save loses nothing; the store then holds what was decoded before the fault.
// Its time stamps are read from `clock`, which must outlive the store; `write` replaces the file
// at every save (replaceFile when not given).
std::shared_ptr<TaskStore> loadTaskStore(std::string path, Clock& clock, TaskFileWriter write = {});

// Removes the temporary files that saves of an earlier run left beside the task file at
// `path` (isTemporaryFileName: the run ended mid-save), logging each (core/leftovers). For
// start-up, before loadTaskStore.
void removeTaskFileLeftovers(const std::string& path, Host& host);

// Each entry is kept as the bytes the task file holds for it (TaskEntry), so a save writes
// the kept bytes and builds only the file's frame anew, and memory stays in proportion to the
// file.
class TaskStore {
 public:
  TaskStore(std::string path, Clock& clock, TaskFileWriter write);

  // The record filed under `id`, or nullptr (also for an entry that holds no record). The
  // record stays valid after its entry is removed.
  std::shared_ptr<const TaskRecord> get(std::string_view id) const EXCLUDES(mu_);

  // Acknowledges `id`: removes its entry, if any, and saves the store in any case, returning
  // the outcome of a save that began after the removal. Acknowledgements that arrive while a
  // save runs wait for it to end and are then removed together and saved once (group commit).
  // A removal takes effect when its save has succeeded: until then a status read still finds
  // the entry (the task file still holds it), and when the save fails every removal it carried
  // is undone (the entries stay, as the file has them) and each of its callers gets the save's
  // error.
  Status acknowledge(std::string_view id) EXCLUDES(mu_);

  // The start-up sweep: every record whose status is exactly "running" becomes "hung", with
  // finished_at now (UTC, from the clock) and the error {"cleanup_required": true, "message": "node
  // restarted while task was running"}; then saves, also when nothing changed.
  void recoverRunningTasks() EXCLUDES(mu_);

  // Acknowledgements waiting for the next save: they arrived while a save ran.
  std::size_t acknowledgementsWaiting() const EXCLUDES(mu_);

  // How many records hold each status, as of the last change. Never waits for a save, so it
  // may be called where blocking is not allowed.
  StatusCounts countByStatus() const EXCLUDES(countsMu_);

 private:
  friend std::shared_ptr<TaskStore> loadTaskStore(std::string path, Clock& clock,
                                                  TaskFileWriter write);

  // The acknowledgements one save carries, and its outcome once it has run.
  struct Batch {
    std::vector<std::string> ids;
    bool done = false;
    Status outcome;
  };

  // The positions in entries_ of those of `ids` that it holds, ascending, each once.
  std::vector<std::size_t> positionsLocked(const std::vector<std::string>& ids) const REQUIRES(mu_);
  // How many of the records at `at` (positions in entries_) hold each status.
  StatusCounts countsAtLocked(std::span<const std::size_t> at) const REQUIRES(mu_);
  // Once the save that left them out has succeeded: removes the entries at `skip` (positions
  // in entries_, ascending) and takes `gone` (countsAtLocked of them) off the counts. Allocates
  // nothing, so it cannot fail and leave the store apart from the file.
  void eraseLocked(std::span<const std::size_t> skip, const StatusCounts& gone) REQUIRES(mu_)
      EXCLUDES(countsMu_);
  // Writes `parts` as the whole task file in one step, creating its directory first. On a
  // failure the task file is left as it was and the writer's error comes back; the next save
  // writes the whole store again.
  Status save(std::span<const std::string_view> parts) const;

  const std::string path_;
  Clock& clock_;
  const TaskFileWriter write_;
  // Guards entries_ and the turn to save. One save runs at a time, and only the caller whose
  // turn it is changes entries_; while its save writes it holds the turn but not mu_, so that
  // status reads go on, and entries_ stays as its save's parts saw it.
  mutable Mutex mu_;
  std::condition_variable turnFreed_;
  std::optional<TaskEntries> entries_ GUARDED_BY(mu_) = TaskEntries{};
  bool saving_ GUARDED_BY(mu_) = false;  // a caller's turn to save: its save runs
  // The acknowledgements that the next save carries: they arrived after the running one began.
  std::shared_ptr<Batch> next_ GUARDED_BY(mu_);
  // Never held across a save.
  mutable Mutex countsMu_;
  StatusCounts statusCounts_ GUARDED_BY(countsMu_);
};

}  // namespace ingress
