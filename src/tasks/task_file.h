// The task file: where it lives and the one JSON document it holds,
// {"tasks": {"<task id>": <record or null>, ...}} or {"tasks": null}.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "tasks/task.h"

namespace ingress {

// Records by task id, in ascending byte order of the ids. A null record is an entry that
// holds none (null in the file). Records are shared so that a reader keeps its record
// after the entry is removed.
using TaskMap = std::map<std::string, std::shared_ptr<const TaskRecord>, std::less<>>;

// The task file beside the site configuration directory: the directory part of `configDir`
// (everything before its last "/", cleaned) joined with "tasks.json". "sites" gives
// "tasks.json", "/sites" gives "/tasks.json", "/a/sites/" gives "/a/sites/tasks.json".
std::string taskFilePath(std::string_view configDir);

struct DecodedTaskFile {
  // nullopt when the file says "tasks": null.
  std::optional<TaskMap> tasks = TaskMap{};
  // Set when the text was not decoded in full: it is not well-formed JSON, or not an object
  // whose "tasks" is an object or null (tasks is then empty), or a record holds a bad time
  // stamp (tasks then holds the records before it, in document order).
  std::optional<Error> stopped;
};

// Decodes a task file's text. Keys match exactly or without regard to letter case; unknown
// keys are ignored; a member of the wrong JSON type leaves its field empty. Task ids match exactly;
// of a repeated id the last record counts.
DecodedTaskFile decodeTaskFile(std::string_view text);

// The task file's text: two-space indentation, task ids in ascending byte order, no final
// newline. An empty map gives the three lines "{", `  "tasks": {}`, "}".
std::string encodeTaskFile(const std::optional<TaskMap>& tasks);

// The members of the "tasks" object as the task file holds them, by task id: each one
// `"<id>": <record or null>`, indented for its place in the file, without a separating
// comma. A store keeps them so that a save joins texts instead of encoding every record.
using TaskEntries = std::map<std::string, std::string, std::less<>>;
TaskEntries encodeTaskEntries(const TaskMap& tasks);

// The task file's text from `entries` (encodeTaskEntries), or with "tasks": null for
// nullptr: encodeTaskFile(tasks) is joinTaskFile(encodeTaskEntries(*tasks)).
std::string joinTaskFile(const TaskEntries* entries);

}  // namespace ingress
