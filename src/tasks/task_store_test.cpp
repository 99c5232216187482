#include "tasks/task_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "core/files.h"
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
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TaskStore, SweepMarksOnlyRunningTasksHung) {
  TempDir dir;
  const std::string path = dir / "tasks.json";
  writeText(path, fixture("sweep.json"));
  LogCapture log;

  FakeClock clock;
  const Timestamp before = clock.now();
  auto store = loadTaskStore(path, clock);
  store->recoverRunningTasks();
  const Timestamp after = clock.now();

  // finished_at is the sweep's own time, from the store's clock, in UTC; the rest is fixed.
  std::string written = readText(path);
  static const std::regex kFinished(
      R"re("finished_at": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")re");
  std::string normalised;
  int swept = 0;
  auto from = written.cbegin();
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
  DecodedTaskFile swept = decodeTaskFile(readText(path));
  ASSERT_FALSE(swept.stopped.has_value());

  for (const char* id : {"t-done", "t-null", "not-there", "t-bare"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(store->acknowledge(id));
    swept.tasks->erase(id);
    EXPECT_EQ(readText(path), encodeTaskFile(swept.tasks));
  }
  EXPECT_NE(readText(path).find("\"status\": \"hung\""), std::string::npos);
}

TEST(TaskStore, NoFileGivesTheEmptyStoreInANewDirectory) {
  TempDir dir;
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
    saved = test::withFileSizeLimit(16, [&] { return store->acknowledge("t1"); });
    EXPECT_EQ(log.text(), "");
  }
  ASSERT_FALSE(saved);
  EXPECT_TRUE(std::regex_match(
      saved.error().message(),
      std::regex("write " + dir.path() + R"(/\.tamrel-tmp-[A-Za-z0-9]{20}: File too large)")))
      << saved.error().message();
  // Memory still matches the file.
  EXPECT_EQ(readText(path), original);
  EXPECT_NE(store->get("t1"), nullptr);
  EXPECT_NE(store->get("t2"), nullptr);
  // The failed temporary file is gone.
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"tasks.json"});

  // Once the disk takes it, the acknowledgement goes through.
  EXPECT_TRUE(store->acknowledge("t1"));
  EXPECT_EQ(store->get("t1"), nullptr);
  EXPECT_EQ(readText(path).find("\"t1\""), std::string::npos);
  EXPECT_NE(readText(path).find("\"t2\""), std::string::npos);
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"tasks.json"});
}

// A task file writer that counts its saves, can hold the next one until released, and fails
// the saves it is told to fail; it writes with replaceFile otherwise.
class ScriptedWriter {
 public:
  TaskFileWriter writer() {
    return [this](const std::string& path, std::span<const std::string_view> parts) -> Status {
      std::unique_lock lock(mu_);
      const int save = saves_++;
      if (save == holdSave_) {
        holding_.set_value();
        lock.unlock();
        release_.get_future().wait();
        lock.lock();
      }
      if (failSaves_.contains(save)) return fail("write " + path + ": No space left on device");
      return replaceFile(path, parts);
    };
  }
  // Save number `save` (counted from 0) waits for release(); waitHeld() returns once it does.
  void hold(int save) { holdSave_ = save; }
  void waitHeld() { holding_.get_future().wait(); }
  void release() { release_.set_value(); }
  void failSave(int save) { failSaves_.insert(save); }
  int saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }

 private:
  std::mutex mu_;
  int saves_ = 0;
  int holdSave_ = -1;
  std::set<int> failSaves_;
  std::promise<void> holding_;
  std::promise<void> release_;
};

// "t0" .. "t<n-1>", each completed with a result naming it.
std::string seedOf(int n) {
  std::string text = "{\"tasks\": {";
  for (int i = 0; i < n; ++i) {
    text += std::string(i > 0 ? "," : "") + "\"t" + std::to_string(i) + "\": {\"task_id\": \"t" +
            std::to_string(i) + "\", \"status\": \"" + (i % 2 == 0 ? "completed" : "failed") +
            "\", \"result\": {\"n\": " + std::to_string(i) + "}}";
  }
  return text + "}}";
}

// Waits until `n` acknowledgements wait for the next save (they arrived while one ran).
void awaitWaiting(const TaskStore& store, std::size_t n) {
  while (store.acknowledgementsWaiting() != n)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::vector<std::string> idsInFile(const std::string& path) {
  std::vector<std::string> out;
  const DecodedTaskFile decoded = decodeTaskFile(readText(path));
  EXPECT_FALSE(decoded.stopped.has_value());
  for (const auto& [id, task] : *decoded.tasks) out.push_back(id);
  return out;
}

// Acknowledgements that arrive while a save runs are removed together and saved once; status
// reads go on during a save, and find the task whose removal it carries until it succeeds.
TEST(TaskStore, ConcurrentAcknowledgementsShareOneSave) {
  TempDir dir;
  const std::string path = dir / "tasks.json";
  writeText(path, seedOf(12));
  FakeClock clock;
  ScriptedWriter writes;
  auto store = loadTaskStore(path, clock, writes.writer());
  writes.hold(0);
  std::future<Status> first =
      std::async(std::launch::async, [&] { return store->acknowledge("t0"); });
  writes.waitHeld();
  // The save holds no lock that a status read needs, and the file still holds t0.
  ASSERT_NE(store->get("t0"), nullptr);
  EXPECT_EQ(store->get("t0")->result->find("n")->asDouble(), 0);

  // Ten more, one of them an id the store does not hold and one of them twice.
  const std::vector<std::string> later{"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t8", "t99"};
  std::vector<std::future<Status>> waiting;
  waiting.reserve(later.size());
  for (const std::string& id : later) {
    waiting.push_back(
        std::async(std::launch::async, [&store, id] { return store->acknowledge(id); }));
  }
  awaitWaiting(*store, later.size());
  EXPECT_EQ(writes.saves(), 1);
  writes.release();
  EXPECT_TRUE(first.get());
  for (auto& w : waiting) EXPECT_TRUE(w.get());

  EXPECT_EQ(writes.saves(), 2);
  EXPECT_EQ(idsInFile(path), (std::vector<std::string>{"t10", "t11", "t9"}));
  for (const std::string& id : later) EXPECT_EQ(store->get(id), nullptr) << id;
  EXPECT_EQ(store->get("t0"), nullptr);
  EXPECT_EQ(store->acknowledgementsWaiting(), 0u);
  EXPECT_EQ(store->countByStatus(),
            (std::map<std::string, std::size_t>{{"completed", 1}, {"failed", 2}}));
}

// A failed save puts back every removal it carried, and each of its callers gets its error;
// the acknowledgements go through at a later save.
TEST(TaskStore, FailedSharedSaveKeepsEveryTaskItCarried) {
  TempDir dir;
  const std::string path = dir / "tasks.json";
  writeText(path, seedOf(5));
  FakeClock clock;
  ScriptedWriter writes;
  auto store = loadTaskStore(path, clock, writes.writer());
  store->recoverRunningTasks();  // save 0
  writes.hold(1);
  writes.failSave(2);
  std::future<Status> first =
      std::async(std::launch::async, [&] { return store->acknowledge("t0"); });
  writes.waitHeld();
  std::vector<std::future<Status>> failing;
  for (const char* id : {"t1", "t2", "t3"}) {
    failing.push_back(
        std::async(std::launch::async, [&store, id] { return store->acknowledge(id); }));
  }
  awaitWaiting(*store, 3);
  writes.release();
  EXPECT_TRUE(first.get());
  for (auto& f : failing) {
    const Status got = f.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "write " + path + ": No space left on device");
  }
  EXPECT_EQ(writes.saves(), 3);
  // The store still matches the file: t0 is gone from both, t1..t3 are in both.
  EXPECT_EQ(idsInFile(path), (std::vector<std::string>{"t1", "t2", "t3", "t4"}));
  for (const char* id : {"t1", "t2", "t3", "t4"}) EXPECT_NE(store->get(id), nullptr) << id;
  EXPECT_EQ(store->countByStatus(),
            (std::map<std::string, std::size_t>{{"completed", 2}, {"failed", 2}}));

  ASSERT_TRUE(store->acknowledge("t2"));
  EXPECT_EQ(idsInFile(path), (std::vector<std::string>{"t1", "t3", "t4"}));
  EXPECT_EQ(store->get("t2"), nullptr);
}

// Many acknowledgements and status reads at once, with no save held: every acknowledgement is
// answered after a save that left its task out.
TEST(TaskStore, ConcurrentAcknowledgementsAndReadsKeepTheStoreMatchingTheFile) {
  TempDir dir;
  const std::string path = dir / "tasks.json";
  constexpr int kTasks = 64;
  writeText(path, seedOf(kTasks));
  FakeClock clock;
  auto store = loadTaskStore(path, clock);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kTasks - 8; i += 8) {
        const std::string id = "t" + std::to_string(i);
        if (!store->acknowledge(id)) ++failures;
        // Once answered, neither the store nor the file holds it.
        if (store->get(id) != nullptr) ++failures;
        const std::vector<std::string> inFile = idsInFile(path);
        if (std::find(inFile.begin(), inFile.end(), id) != inFile.end()) ++failures;
      }
    });
    threads.emplace_back([&, t] {
      for (int i = t; i < kTasks; i += 8) {
        const auto task = store->get("t" + std::to_string(i));
        if (task != nullptr && task->taskID != "t" + std::to_string(i)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(idsInFile(path).size(), 8u);
  EXPECT_EQ(store->countByStatus(),
            (std::map<std::string, std::size_t>{{"completed", 4}, {"failed", 4}}));
}

TEST(TaskStore, RecordOutlivesItsRemoval) {
  TempDir dir;
  const std::string path = dir / "tasks.json";
  writeText(path, R"({"tasks": {"t1": {"task_id": "t1", "result": {"k": "v"}}}})");
  FakeClock clock;
  auto store = loadTaskStore(path, clock);
  const auto record = store->get("t1");
  ASSERT_TRUE(store->acknowledge("t1"));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->taskID, "t1");
  EXPECT_EQ(record->result->find("k")->asString(), "v");
  EXPECT_EQ(readText(path), "{\n  \"tasks\": {}\n}");
}

}  // namespace
}  // namespace ingress
