// The task store as the panel meets it: the start-up sweep of the task file, the task status
// route's request forms and answers byte for byte, and acknowledgements under concurrency.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "core/timestamp.h"
#include "support/answers.h"
#include "support/e2e.h"
#include "tasks/task_file.h"

namespace ingress::test {
namespace {

std::string fixture(const std::string& name) {
  return readText(std::string(INGRESS_FIXTURES_DIR) + "/tasks/" + name);
}

// The daemon with its site directory under a folder of the test's own, so that the task
// file beside it can be seeded before the daemon starts.
class TaskDaemon {
 public:
  // A seed is written before the daemon is constructed, because the store reads the file only as
  // it starts. With std::nullopt no file is written, which leaves the daemon to create it. The
  // listening check is an EXPECT because gtest's ASSERT macros return from the enclosing function
  // and cannot be used in a constructor.
  explicit TaskDaemon(const std::optional<std::string>& seed) {
    if (seed) writeText(taskFile(), *seed, 0640);
    daemon_ =
        std::make_unique<Daemon>(panel_, Env{{"SEVLO_CONFIG_DIR", home_ / "sevlo/sites-enabled"}});
    EXPECT_TRUE(daemon_->waitListening()) << daemon_->log();
  }
  // Only SEVLO_CONFIG_DIR is passed to the daemon, so this path holds as long as the task file
  // lives in the parent folder of the site directory.
  std::string taskFile() const { return home_ / "sevlo/tasks.json"; }
  const TempDir& home() const { return home_; }
  Daemon& daemon() { return *daemon_; }

  // A request that gets no answer is recorded as a failure and yields a default HTTPResult, so
  // callers can compare fields without checking for an empty optional. Nothing in the object is
  // changed here, and the concurrent test calls it from several threads at once.
  HTTPResult call(std::string_view method, std::string_view target) {
    auto r = request(daemon_->port(), method, target, panel_.token());
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(HTTPResult{});
  }

 private:
  // Members are destroyed in reverse order, so the daemon goes first, while its folder and panel
  // still exist. Keep daemon_ last.
  TempDir home_;
  DevPanel panel_;
  std::unique_ptr<Daemon> daemon_;
};

// Collects the map keys, not the task_id fields: a task stored under "t4" with task_id "other"
// counts as "t4". A file that does not decode records a failure, and one without tasks gives an
// empty set.
std::set<std::string> idsInFile(const std::string& path) {
  std::set<std::string> out;
  const DecodedTaskFile decoded = decodeTaskFile(readText(path));
  EXPECT_FALSE(decoded.stopped.has_value());
  if (decoded.tasks) {
    for (const auto& [id, task] : *decoded.tasks) out.insert(id);
  }
  return out;
}

TEST(Tasks, StartUpWithoutATaskFileWritesTheEmptyStore) {
  TaskDaemon d(std::nullopt);
  EXPECT_EQ(readText(d.taskFile()), "{\n  \"tasks\": {}\n}");
  EXPECT_EQ(fileMode(d.taskFile()), 0640u);
  EXPECT_EQ(fileMode(d.home() / "sevlo"), 0750u);
  // Start-up makes the folder that holds the task file, but not the site directory named in the
  // environment.
  EXPECT_FALSE(pathExists(d.home() / "sevlo/sites-enabled"));
  EXPECT_EQ(d.call("GET", "/v1/tasks/t1").body, kTaskNotFound);
}

TEST(Tasks, StartUpSweepMarksRunningTasksHung) {
  // The two readings enclose the whole start-up, since the constructor returns only after waiting
  // for the daemon to listen. The bounds are compared in whole seconds, both inclusive, so a
  // fraction cannot push a sweep time outside them.
  const Timestamp before = nowUTC();
  TaskDaemon d(fixture("sweep.json"));
  const Timestamp after = nowUTC();
  // finished_at of a swept task: the start-up time in UTC with its fraction.
  std::string written = readText(d.taskFile());
  // The raw string needs its own delimiter because the pattern itself contains a closing
  // parenthesis followed by a quote, which would end a plain raw literal.
  static const std::regex kFinished(R"re("finished_at": "([^"]+)")re");
  std::string normalised;
  int swept = 0;
  auto from = written.cbegin();
  // Each round copies the text before a match, then the match or its placeholder, and moves on to
  // just past it. The match holds iterators into written, so that string must not change during
  // the loop.
  for (std::smatch m; std::regex_search(from, written.cend(), m, kFinished);
       from = m.suffix().first) {
    normalised.append(m.prefix().first, m.prefix().second);
    const auto t = parseRFC3339(m[1].str());
    // A finished_at outside the start-up window, or one that does not parse, is copied as it
    // stands, so times that were already in the seed are still compared exactly with the fixture.
    const bool now = t && t->seconds >= before.seconds && t->seconds <= after.seconds;
    if (now) {
      ++swept;
      // The 19 characters are the date and time, as in 2025-01-02T03:04:05; a fraction of one to
      // nine digits and the Z must follow.
      EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(R"(.{19}\.\d{1,9}Z)"))) << m[1];
    }
    normalised += now ? "\"finished_at\": \"NOW\"" : m[0].str();
  }
  // The loop leaves from just past the last match, so this adds the rest of the document, or all
  // of it when nothing matched.
  normalised.append(from, written.cend());
  EXPECT_EQ(swept, 2);
  EXPECT_EQ(normalised, fixture("sweep.want.json"));
  EXPECT_EQ(d.daemon().log().find("set aside"), std::string::npos) << d.daemon().log();
}

TEST(Tasks, RouteAnswersByteForByte) {
  // The seed covers the odd shapes: t2 is running and so becomes hung at start-up, t4 has a key
  // that differs from its task_id, t6 is null, and one task has the empty string as its key.
  // Lookups go by key, while the answer shows the stored task_id.
  TaskDaemon d(R"({"tasks": {
    "t1": {"task_id": "t1", "status": "completed", "created_at": "2025-01-02T03:04:05Z",
           "result": {"certificate_until": "2026-01-02T03:04:05Z", "count": 2}},
    "t2": {"task_id": "t2", "status": "running", "result": {"step": "certbot"}},
    "t3": {"task_id": "t3", "status": ""},
    "t4": {"task_id": "other", "status": "queued", "error": {"code": "E<1>&"}},
    "t5": {"task_id": "t5", "status": "failed", "result": {}, "error": {}},
    "t6": null,
    "": {"task_id": "", "status": "completed"},
    "a": {"task_id": "a", "status": "completed"},
    "t7": {"task_id": "t7", "status": "completed"},
    "t8": {"task_id": "t8", "status": "completed"}
  }})");
  // The stored result appears as data, and a stored "completed" is answered as "success" while the
  // message keeps the stored word. The cases below reuse this answer for each request form that
  // must leave t1 in place.
  const std::string t1 =
      "{\"data\":{\"certificate_until\":\"2026-01-02T03:04:05Z\",\"count\":2},\"error\":null,"
      "\"message\":\"task completed\",\"status\":\"success\",\"task_id\":\"t1\"}\n";
  const std::string a =
      "{\"data\":null,\"error\":null,\"message\":\"task completed\",\"status\":\"success\",\"task_id\":\"a\"}\n";
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  // In order: acknowledgements change what later reads find.
  const std::vector<Case> cases{
      {"GET", "/v1/tasks/t1", t1},
      {"GET", "/v1/tasks/t2",
       "{\"data\":{\"step\":\"certbot\"},\"error\":{\"cleanup_required\":true,\"message\":"
       "\"node restarted while task was running\"},\"message\":\"task hung\",\"status\":\"hung\","
       "\"task_id\":\"t2\"}\n"},
      {"GET", "/v1/tasks/t3",
       "{\"data\":null,\"error\":null,\"message\":\"task \",\"status\":\"\",\"task_id\":\"t3\"}\n"},
      {"DELETE", "/v1/tasks/t4",
       "{\"data\":null,\"error\":{\"code\":\"E\\u003c1\\u003e\\u0026\"},\"message\":\"task queued\","
       "\"status\":\"queued\",\"task_id\":\"other\"}\n"},
      // Empty maps are left out of the file but kept in memory until the next start.
      {"GET", "/v1/tasks/t5",
       "{\"data\":{},\"error\":{},\"message\":\"task failed\",\"status\":\"failed\",\"task_id\":\"t5\"}\n"},
      {"GET", "/v1/tasks/t6", std::string(kTaskNotFound)},
      {"GET", "/v1/tasks/nope", std::string(kTaskNotFound)},
      {"GET", "/v1/tasks/",
       "{\"data\":null,\"error\":null,\"message\":\"task completed\",\"status\":\"success\",\"task_id\":\"\"}\n"},
      // Status reads that look like acknowledgements.
      {"GET", "/v1/tasks/t1/ack", t1},
      {"PUT", "/v1/tasks/t1/ack", t1},
      {"POST", "/v1/tasks/t1", t1},
      {"POST", "/v1/tasks/t1/ACK", t1},
      {"POST", "/v1/tasks/t1/", t1},
      {"POST", "/v1/tasks/t1/acknowledge", t1},
      {"POST", "/v1/tasks/t1?x=ack", t1},
      {"GET", "/v1/tasks/a%2Fack", a},
      // Acknowledgements.
      {"POST", "/v1/tasks/t7/ack", std::string(kAcknowledged)},
      {"GET", "/v1/tasks/t7", std::string(kTaskNotFound)},
      {"POST", "/v1/tasks/t8/ack/more/segments", std::string(kAcknowledged)},
      {"GET", "/v1/tasks/t8", std::string(kTaskNotFound)},
      {"POST", "/v1/tasks/t9/ack", std::string(kAcknowledged)},
      {"POST", "/v1/tasks/t6/ack", std::string(kAcknowledged)},
      // The path is split after decoding: the id ends at the encoded slash.
      {"POST", "/v1/tasks/a%2Fack", std::string(kAcknowledged)},
      {"GET", "/v1/tasks/a", std::string(kTaskNotFound)},
      {"GET", "/v1/tasks/t1", t1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HTTPResult r = d.call(c.method, c.target);
    // Unknown tasks are answered with 200 too, so only the body tells them apart from found ones.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.body);
  }
  // t7, t8 and a were acknowledged and are gone; t6 is absent as well. The task under the empty
  // key stays, and t4 is listed by its key rather than as "other".
  EXPECT_EQ(idsInFile(d.taskFile()), (std::set<std::string>{"", "t1", "t2", "t3", "t4", "t5"}));
}

TEST(Tasks, AcknowledgementRewritesTheTaskFile) {
  TaskDaemon d(R"({"tasks": {"t1": {"task_id": "t1", "status": "completed"},
                             "t2": {"task_id": "t2", "status": "completed", "extra": 1}}})");
  // The rewrite comes from the decoded task, not from the original text: the unknown field extra
  // is dropped, and missing fields are written with defaults, such as the year 0001 for
  // created_at. Absent result and error are left out.
  const std::string onlyT2 =
      "{\n  \"tasks\": {\n    \"t2\": {\n      \"task_id\": \"t2\",\n      \"deployment_id\": \"\",\n"
      "      \"app_id\": \"\",\n      \"task_type\": \"\",\n      \"status\": \"completed\",\n"
      "      \"created_at\": \"0001-01-01T00:00:00Z\",\n      \"retry_count\": 0,\n"
      "      \"logs_path\": \"\"\n    }\n  }\n}";
  EXPECT_EQ(d.call("POST", "/v1/tasks/t1/ack").body, kAcknowledged);
  EXPECT_EQ(readText(d.taskFile()), onlyT2);
  EXPECT_EQ(fileMode(d.taskFile()), 0640u);

  // The file is read only at start-up: what another program writes meanwhile is replaced by
  // the store at the next acknowledgement, also of an id the store does not hold.
  writeText(d.taskFile(), "written by someone else", 0600);
  EXPECT_EQ(d.call("POST", "/v1/tasks/unknown/ack").body, kAcknowledged);
  EXPECT_EQ(readText(d.taskFile()), onlyT2);
  EXPECT_FALSE(pathExists(d.taskFile() + ".tmp"));
}

TEST(Tasks, AcknowledgementFollowsNoLinkPlantedBesideTheTaskFile) {
  TaskDaemon d(R"({"tasks": {"t1": {"task_id": "t1"}, "t2": {"task_id": "t2"}}})");
  // A file of root's that a link at the old fixed temporary name points to.
  const std::string outside = d.home() / "outside";
  writeText(outside, "precious\n", 0600);
  std::filesystem::create_symlink(outside, d.taskFile() + ".tmp");
  EXPECT_EQ(d.call("POST", "/v1/tasks/t1/ack").body, kAcknowledged);
  EXPECT_EQ(readText(outside), "precious\n");
  EXPECT_EQ(fileMode(outside), 0600u);
  // The planted link is still there, so the rewrite neither wrote through that name nor renamed it
  // over the task file.
  EXPECT_TRUE(std::filesystem::is_symlink(d.taskFile() + ".tmp"));
  EXPECT_FALSE(std::filesystem::is_symlink(d.taskFile()));
  EXPECT_EQ(idsInFile(d.taskFile()), std::set<std::string>{"t2"});
  EXPECT_EQ(fileMode(d.taskFile()), 0640u);

  // A link in place of the task file itself is replaced by the file, its target untouched.
  std::filesystem::remove(d.taskFile());
  std::filesystem::create_symlink(outside, d.taskFile());
  EXPECT_EQ(d.call("POST", "/v1/tasks/t2/ack").body, kAcknowledged);
  EXPECT_EQ(readText(outside), "precious\n");
  EXPECT_FALSE(std::filesystem::is_symlink(d.taskFile()));
  EXPECT_EQ(readText(d.taskFile()), "{\n  \"tasks\": {}\n}");
  // Listing the whole folder also catches a temporary file left behind under some other name; the
  // .tmp entry is the planted link.
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(d.home() / "sevlo")) {
    left.insert(e.path().filename());
  }
  EXPECT_EQ(left, (std::set<std::string>{"tasks.json", "tasks.json.tmp"}));
}

TEST(Tasks, KeysMatchUnderSimpleCaseFolding) {
  // The Kelvin sign folds to k and long s to s; dotted capital I folds to nothing else.
  TaskDaemon d(R"({"ta\u017F\u212A\u017F": {
    "t1": {"ta\u017F\u212A_id": "t1", "\u017Ftatus": "completed"},
    "t2": {"TASK_\u0130D": "t2", "status": "completed"}
  }})");
  EXPECT_EQ(d.call("GET", "/v1/tasks/t1").body,
            "{\"data\":null,\"error\":null,\"message\":\"task completed\",\"status\":\"success\","
            "\"task_id\":\"t1\"}\n");
  EXPECT_EQ(d.call("GET", "/v1/tasks/t2").body,
            "{\"data\":null,\"error\":null,\"message\":\"task completed\",\"status\":\"success\","
            "\"task_id\":\"\"}\n");
}

TEST(Tasks, ConcurrentAcknowledgementsAndReads) {
  constexpr int kTasks = 40;
  constexpr int kAcked = 32;  // t00 .. t31
  // Pads to two digits, so 7 gives t07 and 31 gives t31.
  auto id = [](int i) { return std::string(i < 10 ? "t0" : "t") + std::to_string(i); };
  auto answer = [&](int i) {
    return "{\"data\":{\"n\":" + std::to_string(i) +
           "},\"error\":null,\"message\":\"task completed\","
           "\"status\":\"success\",\"task_id\":\"" +
           id(i) + "\"}\n";
  };
  std::string seed = "{\"tasks\": {";
  for (int i = 0; i < kTasks; ++i) {
    if (i > 0) seed += ",";
    seed += "\"" + id(i) + "\": {\"task_id\": \"" + id(i) +
            "\", \"status\": \"completed\", \"result\": {\"n\": " + std::to_string(i) + "}}";
  }
  TaskDaemon d(seed + "}}");

  std::atomic<bool> acking{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread takes every fourth id, thread 1 for example 1, 5, up to 29, so no id is
      // acknowledged twice.
      for (int i = t; i < kAcked; i += 4) {
        if (d.call("POST", "/v1/tasks/" + id(i) + "/ack").body != kAcknowledged) ++failures;
      }
    });
  }
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      // The step of 2 makes the readers overlap: t02 is read by readers 0 and 2, so reads race
      // with each other as well as with the acknowledgements.
      for (int i = t; i < kTasks; i += 2) {
        const std::string body = d.call("GET", "/v1/tasks/" + id(i)).body;
        // An id below 32 may be read before or after its acknowledgement, so both answers are
        // right; from t32 on only the full answer is.
        const bool ok = body == answer(i) || (i < kAcked && body == kTaskNotFound);
        if (!ok) ++failures;
      }
    });
  }
  // The task file is always a whole document, never a torn or empty one.
  std::thread watcher([&] {
    while (acking) {
      if (decodeTaskFile(readText(d.taskFile())).stopped) ++failures;
    }
  });
  // The acknowledging threads are joined before the flag is cleared, so the watcher keeps checking
  // until the last rewrite. Clearing it earlier would leave later rewrites unwatched.
  for (auto& t : threads) t.join();
  acking = false;
  watcher.join();
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures, 0);
  // t32 to t39 must remain, in the file and in the daemon's answers alike, so an update lost
  // between two concurrent rewrites would show in either check.
  std::set<std::string> left;
  for (int i = kAcked; i < kTasks; ++i) left.insert(id(i));
  EXPECT_EQ(idsInFile(d.taskFile()), left);
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(d.call("GET", "/v1/tasks/" + id(i)).body,
              i < kAcked ? std::string(kTaskNotFound) : answer(i));
  }
}

}  // namespace
}  // namespace ingress::test
