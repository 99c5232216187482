#include "tasks/task_file.h"

#include <algorithm>

#include "core/json_read.h"
#include "core/paths.h"
#include "core/unicode.h"

namespace ingress {
namespace {

// The saver writes bytes that are not valid UTF-8 as \ufffd. Holding every id, text and key
// that way from the start keeps the store equal to what its save loads back as; ids that
// differ only in such bytes are then one id, the later record counting, as in a reload.
void holdValidUTF8(json::Value& doc) {
  json::walk(doc, [](json::Value& v) {
    if (v.isString()) {
      if (!isValidUTF8(v.asString())) v = json::Value(toValidUTF8(v.asString()));
    } else if (v.isObject()) {
      for (auto& member : v.asObject().members()) {
        if (!isValidUTF8(member.first)) member.first = toValidUTF8(member.first);
      }
    }
  });
}

std::string validUTF8(std::string text) {
  return isValidUTF8(text) ? std::move(text) : toValidUTF8(text);
}

// A record as the document holds it, before repeated ids are settled.
struct Found {
  TaskEntry entry;
  std::string status;
};

// One "tasks" member of the document.
struct TasksMember {
  enum class Kind { kObject, kNull, kOther };
  Kind kind = Kind::kObject;
  std::vector<Found> found;  // an object's records in document order, up to a bad time stamp
  std::optional<Error> stopped;
};

// Reads the value of a "tasks" member: an object one record at a time, anything else whole.
// On a syntax error `reader` holds it, and what was read is of no use.
TasksMember readTasksMember(json::Reader& reader) {
  TasksMember member;
  if (!reader.enter('{')) {
    const Result<json::Value> other = reader.value();
    if (other) member.kind = other->isNull() ? TasksMember::Kind::kNull : TasksMember::Kind::kOther;
    return member;
  }
  if (reader.leave('}')) return member;
  do {
    const Result<std::string> key = reader.key();
    if (!key) return member;
    Result<json::Value> value = reader.value();
    if (!value) return member;
    // After a bad time stamp the rest is only checked for well-formedness.
    if (member.stopped) continue;
    const std::string id = validUTF8(*key);
    if (value->isNull()) {
      member.found.push_back({TaskEntry(id, nullptr), {}});
      continue;
    }
    holdValidUTF8(*value);
    Result<TaskRecord> task = readTask(*value);
    if (!task) {
      member.stopped = Error::wrap("task \"" + id + "\": ", task.error());
      continue;
    }
    member.found.push_back({TaskEntry(id, &*task), std::move(task->status)});
  } while (reader.next('}'));
  return member;
}

// Sorts `found` by id, keeping the last record of each id.
void settle(std::vector<Found>& found) {
  const auto byID = [](const Found& a, const Found& b) { return a.entry.id() < b.entry.id(); };
  const auto notAfter = [](const Found& a, const Found& b) { return a.entry.id() >= b.entry.id(); };
  // A file this store wrote is in order already, each id once.
  if (std::adjacent_find(found.begin(), found.end(), notAfter) == found.end()) return;
  std::stable_sort(found.begin(), found.end(), byID);
  // Of each run of equal ids, stable_sort left the last in document order at the run's end.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i + 1 < found.size() && found[i + 1].entry.id() == found[i].entry.id()) continue;
    if (kept != i) found[kept] = std::move(found[i]);
    ++kept;
  }
  found.erase(found.begin() + static_cast<std::ptrdiff_t>(kept), found.end());
}

}  // namespace

std::string taskFilePath(std::string_view configDir) {
  return pathJoin(pathDir(configDir), "tasks.json");
}

TaskFileEntries decodeTaskEntries(std::string_view text) {
  json::Reader reader(text);
  const auto malformed = [&reader] {
    TaskFileEntries out;
    out.stopped = *reader.failed();
    return out;
  };
  TaskFileEntries out;
  if (!reader.enter('{')) {
    // Not an object: nothing in it can be kept, but null reads as an empty document.
    const Result<json::Value> doc = reader.value();
    if (!doc || !reader.end()) return malformed();
    const json::Fields top(*doc, "task file");
    if (top.error()) out.stopped = *top.error();
    return out;
  }
  std::optional<TasksMember> tasks;  // the last member that names the field "tasks" so far
  if (!reader.leave('}')) {
    do {
      const Result<std::string> key = reader.key();
      if (!key) break;
      const std::string name = validUTF8(*key);
      if (json::keyNamesField(name, "tasks")) {
        tasks = readTasksMember(reader);
      } else {
        (void)reader.value();
      }
      if (reader.failed()) break;
    } while (reader.next('}'));
  }
  if (reader.failed() || !reader.end()) return malformed();
  if (!tasks) return out;

  if (tasks->kind == TasksMember::Kind::kNull) return TaskFileEntries{.entries = std::nullopt};
  if (tasks->kind == TasksMember::Kind::kOther) {
    out.stopped = Error("\"tasks\" is not an object");
    return out;
  }
  settle(tasks->found);
  out.entries->reserve(tasks->found.size());
  for (Found& f : tasks->found) {
    if (f.entry.holdsRecord()) ++out.statusCounts[f.status];
    out.entries->push_back(std::move(f.entry));
  }
  out.stopped = std::move(tasks->stopped);
  return out;
}

std::vector<std::string_view> taskFileParts(const TaskEntries* entries,
                                            std::span<const std::size_t> skip) {
  constexpr std::string_view kHead = "{\n  \"tasks\": ";
  if (entries == nullptr) return {kHead, "null\n}"};
  std::vector<std::string_view> parts;
  parts.reserve(2 * (entries->size() - std::min(skip.size(), entries->size())) + 3);
  parts.push_back(kHead);
  parts.push_back("{\n");
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (!skip.empty() && skip.front() == i) {
      skip = skip.subspan(1);
      continue;
    }
    if (parts.size() > 2) parts.push_back(",\n");
    parts.push_back((*entries)[i].text());
  }
  if (parts.size() == 2) {
    parts.back() = "{}\n}";
  } else {
    parts.push_back("\n  }\n}");
  }
  return parts;
}

DecodedTaskFile decodeTaskFile(std::string_view text) {
  TaskFileEntries decoded = decodeTaskEntries(text);
  DecodedTaskFile out;
  out.stopped = std::move(decoded.stopped);
  if (!decoded.entries) {
    out.tasks.reset();
    return out;
  }
  for (const TaskEntry& entry : *decoded.entries) {
    out.tasks->emplace_hint(out.tasks->end(), entry.id(), entry.record());
  }
  return out;
}

std::string encodeTaskFile(const std::optional<TaskMap>& tasks) {
  std::optional<TaskEntries> entries;
  if (tasks) {
    entries.emplace();
    entries->reserve(tasks->size());
    for (const auto& [id, task] : *tasks) entries->emplace_back(id, task.get());
  }
  std::string text;
  for (std::string_view part : taskFileParts(entries ? &*entries : nullptr)) text.append(part);
  return text;
}

}  // namespace ingress
