// The task file: where it lives and the one JSON document it holds,
// {"tasks": {"<task id>": <record or null>, ...}} or {"tasks": null}.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "tasks/task.h"
#include "tasks/task_entry.h"

namespace ingress {

// The task file beside the site configuration directory: the directory part of `configDir`
// (everything before its last "/", cleaned) joined with "tasks.json". "sites" gives
// "tasks.json", "/sites" gives "/tasks.json", "/a/sites/" gives "/a/sites/tasks.json".
std::string taskFilePath(std::string_view configDir);

// The entries of the "tasks" object in ascending byte order of their ids, each id once.
using TaskEntries = std::vector<TaskEntry>;

// How many records hold each status.
using StatusCounts = std::map<std::string, std::size_t>;

struct TaskFileEntries {
  // nullopt when the file says "tasks": null.
  std::optional<TaskEntries> entries = TaskEntries{};
  StatusCounts statusCounts;  // of the entries' records
  // Set when the text was not decoded in full: it is not well-formed JSON, or not an object
  // whose "tasks" is an object or null (entries is then empty), or a record holds a bad time
  // stamp (entries then holds the records before it in document order).
  std::optional<Error> stopped;
};

// Decodes a task file's text into entries, one record at a time: the text is never held as
// one JSON value. Keys match exactly or without regard to letter case; unknown keys are
// ignored; a member of the wrong JSON type leaves its field empty; of repeated "tasks" members
// the last counts. Task ids match exactly; of a repeated id the last record counts. Bytes that
// are not valid UTF-8 (in ids, keys and texts) are held as U+FFFD, as a save writes them.
TaskFileEntries decodeTaskEntries(std::string_view text);

// The task file's text as parts to write one after another (replaceFile): two-space
// indentation, the entries in their order, no final newline; with "tasks": null for nullptr,
// and the three lines "{", `  "tasks": {}`, "}" when no entry is left. The entries at the
// positions in `skip` (ascending) are left out. The parts point into `entries`.
std::vector<std::string_view> taskFileParts(const TaskEntries* entries,
                                            std::span<const std::size_t> skip = {});

// Records by task id, in ascending byte order of the ids. A null record is an entry that
// holds none (null in the file). Records are shared so that a reader keeps its record
// after the entry is removed.
using TaskMap = std::map<std::string, std::shared_ptr<const TaskRecord>, std::less<>>;

struct DecodedTaskFile {
  // nullopt when the file says "tasks": null.
  std::optional<TaskMap> tasks = TaskMap{};
  std::optional<Error> stopped;  // as TaskFileEntries::stopped
};

// decodeTaskEntries, with each entry's record decoded.
DecodedTaskFile decodeTaskFile(std::string_view text);

// The task file's text for `tasks` (taskFileParts joined). An empty map gives the three lines
// "{", `  "tasks": {}`, "}".
std::string encodeTaskFile(const std::optional<TaskMap>& tasks);

}  // namespace ingress
