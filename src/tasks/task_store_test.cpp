/*
 * Runs the task store against real files in temporary directories, comparing the file's exact text
 * as well as the records that get returns. Time comes from a fake clock passed to the store, so
 * sweep stamps can be bounded or masked, and captured log output shows whether loading reported a
 * problem. A test writes a file or leaves it out, loads the store, sweeps or removes, then reads
 * the file back. Loading itself never saves, so the new file contents come from the sweep or the
 * removal.
 */
#include "tasks/task_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <regex>

#include "support/e2e.h"
#include "support/fake_clock.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"

namespace ingress {
namespace {

using test::FakeClock;
using test::readText;
using test::TempDir;
using test::writeText;

std::string fixture(const std::string& name) {
  return readText(std::string(INGRESS_FIXTURES_DIR) + "/tasks/" + name);
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory iteration has no specified order, so the names are sorted before they are compared
  // or indexed.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TaskStore, SweepMarksOnlyRunningTasksHung) {
  TempDir dir;
  const std::string path = dir / "tasks.json";
  writeText(path, fixture("sweep.json"));
  LogCapture log;

  FakeClock clock;
  // This reading and the one after the sweep bound the time that the sweep may write.
  const Timestamp before = clock.now();
  auto store = loadTaskStore(path, clock);
  store->recoverRunningTasks();
  const Timestamp after = clock.now();

  // finished_at is the sweep's own time, from the store's clock, in UTC; the rest is fixed.
  std::string written = readText(path);
  // Group 1 is the stamp without its quotes. The pattern requires a final Z, so a stamp written
  // with a numeric offset would stay unmasked and fail the comparison.
  static const std::regex kFinished(
      R"re("finished_at": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")re");
  std::string normalised;
  int swept = 0;
  auto from = written.cbegin();
  // Text between matches is copied unchanged. A stamp inside the window becomes NOW, and any other
  // stamp is copied as it was, so a finished_at that was already in the input must survive the
  // sweep exactly. The text after the last match is added below the loop.
  for (std::smatch m; std::regex_search(from, written.cend(), m, kFinished);
       from = m.suffix().first) {
    normalised.append(m.prefix().first, m.prefix().second);
    auto t = parseRFC3339(m[1].str());
    ASSERT_TRUE(t.has_value());
    if (t->seconds >= before.seconds && t->seconds <= after.seconds) {
      ++swept;
      normalised += "\"finished_at\": \"NOW\"";
    } else {
      normalised += m[0].str();
    }
  }
  normalised.append(from, written.cend());
  EXPECT_EQ(swept, 2);
  EXPECT_EQ(normalised, fixture("sweep.want.json"));

  const auto hung = store->get("t-run");
  ASSERT_NE(hung, nullptr);
  EXPECT_EQ(hung->status, "hung");
  EXPECT_EQ(hung->finishedAt->offset, 0);
  // get returns nullptr both for an entry that holds null and for an id that has no entry.
  EXPECT_EQ(store->get("t-null"), nullptr);
  EXPECT_EQ(store->get("missing"), nullptr);
  // A file that loads in full is neither set aside nor logged.
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"tasks.json"});
}

// Saves after the sweep join the entries kept from the sweep's save: they must write what
// encoding the remaining store whole writes, swept records included.
TEST(TaskStore, AcknowledgementsWriteWhatAWholeEncodingWould) {
  TempDir dir;
  const std::string path = dir / "tasks.json";
  writeText(path, fixture("sweep.json"));
  FakeClock clock;
  auto store = loadTaskStore(path, clock);
  store->recoverRunningTasks();
  // This separately decoded copy is the reference: the same ids are erased from it, and it is
  // encoded whole for each comparison.
  DecodedTaskFile swept = decodeTaskFile(readText(path));
  ASSERT_FALSE(swept.stopped.has_value());

  // "not-there" has no entry, so its removal must succeed and leave the text unchanged.
  for (const char* id : {"t-done", "t-null", "not-there", "t-bare"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(store->remove(id));
    swept.tasks->erase(id);
    EXPECT_EQ(readText(path), encodeTaskFile(swept.tasks));
  }
  // Makes sure a swept record is still in the file, so the comparisons above did cover its kept
  // text.
  EXPECT_NE(readText(path).find("\"status\": \"hung\""), std::string::npos);
}

TEST(TaskStore, NoFileGivesTheEmptyStoreInANewDirectory) {
  TempDir dir;
  // Neither etc nor etc/sevlo exists yet. The sweep saves even with nothing to change, and that
  // save creates both directories and the file.
  const std::string path = dir / "etc/sevlo/tasks.json";
  LogCapture log;
  FakeClock clock;
  auto store = loadTaskStore(path, clock);
  store->recoverRunningTasks();
  EXPECT_EQ(readText(path), "{\n  \"tasks\": {}\n}");
  EXPECT_EQ(test::fileMode(path), 0640u);
  EXPECT_EQ(test::fileMode(dir / "etc"), 0750u);
  EXPECT_EQ(test::fileMode(dir / "etc/sevlo"), 0750u);
  EXPECT_EQ(log.text(), "");
}

TEST(TaskStore, SetsAsideAFileItCannotLoadInFull) {
  struct Case {
    std::string name;
    std::string text;  // empty: a directory stands at the path
    std::string written;
  };
  // In the first text, record a is complete but the two outer objects are never closed, and a
  // syntax error discards everything read. In the second, b precedes the bad stamp in the
  // document, so it is kept and then swept to hung, while c follows it and is dropped. Fields that
  // b lacks are written with their empty values.
  const std::vector<Case> cases{
      {"not well-formed", R"({"tasks": {"a": {"status": "completed"})", "{\n  \"tasks\": {}\n}"},
      {"bad time stamp keeps the records before it",
       R"({"tasks": {"b": {"status": "running"}, "a": {"created_at": "soon"}, "c": null}})",
       "{\n  \"tasks\": {\n    \"b\": {\n      \"task_id\": \"\",\n      \"deployment_id\": \"\",\n"
       "      \"app_id\": \"\",\n      \"task_type\": \"\",\n      \"status\": \"hung\",\n"
       "      \"created_at\": \"0001-01-01T00:00:00Z\",\n      \"finished_at\": \"NOW\",\n"
       "      \"retry_count\": 0,\n      \"logs_path\": \"\",\n      \"error\": {\n"
       "        \"cleanup_required\": true,\n"
       "        \"message\": \"node restarted while task was running\"\n      }\n    }\n  }\n}"},
      {"unreadable", "", "{\n  \"tasks\": {}\n}"},
  };
  static const std::regex kAside(R"(tasks\.json\.set-aside-\d{8}T\d{6}\.\d{9}Z)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "tasks.json";
    if (c.text.empty()) {
      // A directory at the path makes the read fail with something other than "not found". The
      // file inside shows later that the rename moved the directory with its contents.
      std::filesystem::create_directory(path);
      writeText(dir / "tasks.json/inside", "kept");
    } else {
      writeText(path, c.text);
    }
    LogCapture log;
    FakeClock clock;
    auto store = loadTaskStore(path, clock);
    store->recoverRunningTasks();

    const auto files = filesIn(dir.path());
    // One name is the original that was moved away, the other the tasks.json that the sweep's save
    // wrote.
    ASSERT_EQ(files.size(), 2u);
    const std::string aside = files[0] == "tasks.json" ? files[1] : files[0];
    EXPECT_TRUE(std::regex_match(aside, kAside)) << aside;
    if (c.text.empty()) {
      EXPECT_EQ(readText(dir / aside + "/inside"), "kept");
    } else {
      EXPECT_EQ(readText(dir / aside), c.text);
    }
    const std::string written = std::regex_replace(
        readText(path), std::regex(R"("finished_at": "[^"]+")"), "\"finished_at\": \"NOW\"");
    EXPECT_EQ(written, c.written);

    const auto entries = log.entries();
    // Stops the test here on a wrong count, because the checks below index the first entry.
    ASSERT_EQ(entries.size(), 1u) << log.text();
    EXPECT_TRUE(entries[0].starts_with("task file " + path + " could not be loaded in full ("))
        << entries[0];
    EXPECT_TRUE(entries[0].ends_with("); set aside as " + (dir / aside) + "\n")) << entries[0];
  }
}

TEST(TaskStore, FailedSaveKeepsTheTaskAndTheTaskFile) {
  TempDir dir;
  const std::string path = dir / "tasks.json";
  writeText(path, R"({"tasks": {"t1": {"task_id": "t1"}, "t2": {"task_id": "t2"}}})");
  FakeClock clock;
  auto store = loadTaskStore(path, clock);
  const std::string original = readText(path);

  // A file size limit below the store's size makes the save fail while writing (for root too).
  Status saved;
  {
    LogCapture log;
    // The text before the first entry already takes 15 bytes, so writing the remaining t2 entry
    // must cross the limit of 16.
    saved = test::withFileSizeLimit(16, [&] { return store->remove("t1"); });
    EXPECT_EQ(log.text(), "");
  }
  ASSERT_FALSE(saved);
  // The error names the temporary file in the same directory, since the write fails before
  // anything is renamed over tasks.json.
  EXPECT_TRUE(std::regex_match(
      saved.error().message(),
      std::regex("write " + dir.path() + R"(/\.tamrel-tmp-[A-Za-z0-9]{20}: File too large)")))
      << saved.error().message();
  // Memory still matches the file.
  EXPECT_EQ(readText(path), original);
  // t1 was taken out of the store before the save was tried, so finding it here shows that remove
  // put it back.
  EXPECT_NE(store->get("t1"), nullptr);
  EXPECT_NE(store->get("t2"), nullptr);
  // The failed temporary file is gone.
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"tasks.json"});

  // Once the disk takes it, the acknowledgement goes through.
  EXPECT_TRUE(store->remove("t1"));
  EXPECT_EQ(store->get("t1"), nullptr);
  EXPECT_EQ(readText(path).find("\"t1\""), std::string::npos);
  EXPECT_NE(readText(path).find("\"t2\""), std::string::npos);
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"tasks.json"});
}

TEST(TaskStore, RecordOutlivesItsRemoval) {
  TempDir dir;
  const std::string path = dir / "tasks.json";
  writeText(path, R"({"tasks": {"t1": {"task_id": "t1", "result": {"k": "v"}}}})");
  FakeClock clock;
  auto store = loadTaskStore(path, clock);
  // Fetched before the removal: from then on this pointer, not the store, keeps the record and its
  // result alive.
  const auto record = store->get("t1");
  ASSERT_TRUE(store->remove("t1"));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->taskID, "t1");
  EXPECT_EQ(record->result->find("k")->asString(), "v");
  // Removing the last entry writes an empty object, not null.
  EXPECT_EQ(readText(path), "{\n  \"tasks\": {}\n}");
}

}  // namespace
}  // namespace ingress
