// One entry of the task file as the store keeps it: the bytes the file holds for it, so that a
// save copies them instead of encoding the record again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "tasks/task.h"

namespace ingress {

// A member of the file's "tasks" object: a task id and its record, or an id that holds no
// record (null in the file). The file's bytes for an entry depend only on the entry, at the
// fixed depth of those members, so they are written once, when the entry is made. One block
// of memory holds the id, the text and a few marks; the record itself is decoded again from
// the text when it is asked for (a status read: rare, and cheap for one record).
class TaskEntry {
 public:
  // Encodes `record` (nullptr: an entry that holds none) under `id`.
  TaskEntry(std::string_view id, const TaskRecord* record);

  std::string_view id() const;
  // `"<id>": <record or null>` as the task file holds it among the members of "tasks": two
  // levels deep, so every line begins with four spaces more than in a record written alone;
  // no separating comma, no final newline.
  std::string_view text() const;

  bool holdsRecord() const { return (marks() & kHoldsRecord) != 0; }
  // The record's status is exactly "running": the start-up sweep's concern.
  bool running() const { return (marks() & kRunning) != 0; }

  // The record as it was made, decoded from the text, with what the text leaves out put back
  // (a result or error that was present but empty); nullptr when the entry holds none.
  std::shared_ptr<const TaskRecord> record() const;

 private:
  enum Mark : std::uint8_t {
    kHoldsRecord = 1,
    kRunning = 2,
    kEmptyResult = 4,
    kEmptyError = 8,
  };
  // The block: the id's size, the text's size, the marks, then the id and the text.
  static constexpr std::size_t kHeader = 2 * sizeof(std::size_t) + 1;

  std::size_t size(std::size_t at) const;
  std::uint8_t marks() const { return static_cast<std::uint8_t>(block_[kHeader - 1]); }

  std::unique_ptr<char[]> block_;
};

}  // namespace ingress
