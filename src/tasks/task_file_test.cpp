#include "tasks/task_file.h"

#include <gtest/gtest.h>

#include "support/e2e.h"

namespace ingress {
namespace {

std::string fixture(const std::string& name) {
  return test::readText(std::string(INGRESS_FIXTURES_DIR) + "/tasks/" + name);
}

std::vector<std::string> ids(const std::optional<TaskMap>& tasks) {
  std::vector<std::string> out;
  if (tasks) {
    for (const auto& [id, task] : *tasks) out.push_back(id);
  }
  return out;
}

// Escapes, zones and fractions, the zero time, empty and absent maps, numbers held as
// doubles, letter case in keys, unknown members, wrong types and records that are no objects.
TEST(TaskFile, RoundTripKeepsWhatTheFormatHolds) {
  const DecodedTaskFile decoded = decodeTaskFile(fixture("layout.json"));
  EXPECT_FALSE(decoded.stopped.has_value()) << decoded.stopped->message();
  const std::string written = encodeTaskFile(decoded.tasks);
  EXPECT_EQ(written, fixture("layout.want.json"));
  // What was written reads back to the same text.
  EXPECT_EQ(encodeTaskFile(decodeTaskFile(written).tasks), written);

  const auto& task = decoded.tasks->at("a<b>&c");
  ASSERT_TRUE(task->result.has_value());
  EXPECT_TRUE(task->result->empty());
  EXPECT_EQ(decoded.tasks->at("null"), nullptr);
}

TEST(TaskFile, DocumentShapes) {
  struct Case {
    std::string name;
    std::string text;
    std::string written;
    std::vector<std::string> ids;
    bool stopped;
  };
  const std::string empty = "{\n  \"tasks\": {}\n}";
  const std::string nullTasks = "{\n  \"tasks\": null\n}";
  const std::string ok = R"({"created_at": "2025-01-02T03:04:05Z", "status": "s"})";
  const std::vector<Case> cases{
      {"tasks null", R"({"tasks": null})", nullTasks, {}, false},
      {"tasks null, key in capitals", R"({"tasks": {}, "Tasks": null})", nullTasks, {}, false},
      {"no tasks member", R"({"other": 1})", empty, {}, false},
      {"empty document", "{}", empty, {}, false},
      // Nothing of these can be kept: they are set aside rather than written over.
      {"tasks of the wrong type", R"({"tasks": [1]})", empty, {}, true},
      {"top level not an object", "[]", empty, {}, true},
      {"entry holding null",
       R"({"tasks": {"a": null}})",
       "{\n  \"tasks\": {\n    \"a\": null\n  }\n}",
       {"a"},
       false},
      {"repeated id: the last counts",
       R"({"tasks": {"a": {"status": "one"}, "a": null}})",
       "{\n  \"tasks\": {\n    \"a\": null\n  }\n}",
       {"a"},
       false},
      {"not well-formed", R"({"tasks": {)", empty, {}, true},
      {"text after the value", R"({"tasks": {}} x)", empty, {}, true},
      {"empty file", "", empty, {}, true},
      // Document order, not id order: "b" precedes the bad record, "c" follows it.
      {"bad time stamp",
       R"({"tasks": {"b": )" + ok + R"(, "a": {"created_at": "yesterday"}, "c": )" + ok + "}}",
       "",
       {"b"},
       true},
      {"time stamp as a number",
       R"({"tasks": {"b": )" + ok + R"(, "a": {"Started_At": 5}, "c": null}})",
       "",
       {"b"},
       true},
      {"time stamp as an object", R"({"tasks": {"a": {"finished_at": {}}}})", empty, {}, true},
      {"time stamp out of range",
       R"({"tasks": {"a": {"created_at": "2025-13-01T00:00:00Z"}}})",
       empty,
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedTaskFile decoded = decodeTaskFile(c.text);
    EXPECT_EQ(decoded.stopped.has_value(), c.stopped);
    EXPECT_EQ(ids(decoded.tasks), c.ids);
    if (!c.written.empty()) {
      EXPECT_EQ(encodeTaskFile(decoded.tasks), c.written);
    }
  }
}

// Bytes that are not valid UTF-8 are saved as \ufffd, so they are held as U+FFFD from the
// start: the store is what a reload of its save gives, and two ids that differ only in such
// bytes do not become a repeated key in the file.
TEST(TaskFile, InvalidUTF8IsHeldAsTheSaveWritesIt) {
  const DecodedTaskFile decoded = decodeTaskFile(
      "{\"tasks\": {\"a\xff\": {\"status\": \"one\"}, \"a\xfe\": {\"status\": \"tw\xc0o\","
      " \"result\": {\"k\xff\": [\"v\xff\"]}}}}");
  ASSERT_FALSE(decoded.stopped.has_value());
  EXPECT_EQ(ids(decoded.tasks), std::vector<std::string>{"a\uFFFD"});
  const TaskRecord& task = *decoded.tasks->at("a\uFFFD");
  EXPECT_EQ(task.status, "tw\uFFFDo");
  EXPECT_EQ(json::Value(*task.result),
            json::Value(json::Object{{"k\uFFFD", json::Array{"v\uFFFD"}}}));

  const std::string saved = encodeTaskFile(decoded.tasks);
  const DecodedTaskFile reloaded = decodeTaskFile(saved);
  EXPECT_FALSE(reloaded.stopped.has_value());
  EXPECT_EQ(encodeTaskFile(reloaded.tasks), saved);
}

TEST(TaskFile, StoppedDecodingNamesTheRecordAndMember) {
  const DecodedTaskFile decoded =
      decodeTaskFile(R"({"tasks": {"t7": {"created_at": "2025-01-02 03:04:05"}}})");
  ASSERT_TRUE(decoded.stopped.has_value());
  EXPECT_TRUE(decoded.stopped->message().starts_with("task \"t7\": \"created_at\": "))
      << decoded.stopped->message();
}

TEST(TaskFile, PathBesideTheSiteDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/sevlo/sites-enabled", "/etc/sevlo/tasks.json"},
      {"/etc/sevlo/sites-enabled/", "/etc/sevlo/sites-enabled/tasks.json"},
      {"sites", "tasks.json"},
      {"./sites", "tasks.json"},
      {"", "tasks.json"},
      {"/sites", "/tasks.json"},
      {"/", "/tasks.json"},
      {"var//lib/./x/../sevlo/sites", "var/lib/sevlo/tasks.json"},
      {"../sites", "../tasks.json"},
  };
  for (const auto& [configDir, want] : cases) EXPECT_EQ(taskFilePath(configDir), want) << configDir;
}

}  // namespace
}  // namespace ingress
