#include "tasks/task_entry.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/json_read.h"
#include "core/json_write.h"

namespace ingress {
namespace {

// Members of the "tasks" object sit two levels deep: four more spaces after every line break
// of a record written on its own (JSON strings hold no raw line breaks).
constexpr std::string_view kIndent = "    ";
// Room for a usual record's text, so that writing it seldom grows the text.
constexpr std::size_t kUsualRecordBytes = 1024;

}  // namespace

TaskEntry::TaskEntry(std::string_view id, const TaskRecord* record) {
  json::Writer value(json::Layout::kIndented);
  value.reserve(kUsualRecordBytes);
  std::uint8_t marks = 0;
  if (record != nullptr) {
    writeTask(value, *record);
    marks |= kHoldsRecord;
    if (record->status == "running") marks |= kRunning;
    if (record->result && record->result->empty()) marks |= kEmptyResult;
    if (record->error && record->error->empty()) marks |= kEmptyError;
  } else {
    value.null();
  }
  std::string key(kIndent);
  json::appendQuoted(key, id);
  key.append(": ");
  std::string_view v = value.text();
  const auto breaks = static_cast<std::size_t>(std::count(v.begin(), v.end(), '\n'));
  const std::size_t textSize = key.size() + v.size() + breaks * kIndent.size();

  // One allocation holds it all: the sizes, the marks, the id, then the text.
  block_ = std::make_unique_for_overwrite<char[]>(kHeader + id.size() + textSize);
  const std::size_t sizes[2] = {id.size(), textSize};
  std::memcpy(block_.get(), sizes, sizeof sizes);
  block_[kHeader - 1] = static_cast<char>(marks);
  char* out = std::copy(id.begin(), id.end(), block_.get() + kHeader);
  out = std::copy(key.begin(), key.end(), out);
  while (!v.empty()) {
    const std::size_t line = std::min(v.find('\n'), v.size() - 1) + 1;
    out = std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(line), out);
    if (v[line - 1] == '\n') out = std::copy(kIndent.begin(), kIndent.end(), out);
    v.remove_prefix(line);
  }
}

std::size_t TaskEntry::size(std::size_t at) const {
  std::size_t n;
  std::memcpy(&n, block_.get() + at * sizeof n, sizeof n);
  return n;
}

std::string_view TaskEntry::id() const { return {block_.get() + kHeader, size(0)}; }

std::string_view TaskEntry::text() const { return {block_.get() + kHeader + size(0), size(1)}; }

std::shared_ptr<const TaskRecord> TaskEntry::record() const {
  if (!holdsRecord()) return nullptr;
  // The text is one object member: its key, then the record.
  // Neither step fails: the text was written from a record, and its time stamps read back.
  json::Reader reader(text());
  if (!reader.key()) return nullptr;
  const Result<json::Value> value = reader.value();
  if (!value) return nullptr;
  Result<TaskRecord> task = readTask(*value);
  if (!task) return nullptr;
  if (marks() & kEmptyResult) task->result = json::Object{};
  if (marks() & kEmptyError) task->error = json::Object{};
  return std::make_shared<const TaskRecord>(std::move(*task));
}

}  // namespace ingress
