// The task file across crashes: the daemon is killed (SIGKILL) at random moments while
// acknowledgements stream in, again and again; every time, the file loads in full and holds
// a subset of the tasks, without any whose acknowledgement was answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress.h"
#include "tasks/task_file.h"

namespace ingress::test {
namespace {

constexpr int kTasks = 400;
constexpr int kAckers = 4;

std::string taskID(int i) {
  std::string n = std::to_string(i);
  return "t" + std::string(4 - n.size(), '0') + n;
}

// Every fourth task is still running, so each start-up sweep rewrites the file too.
std::string seedText() {
  std::string text = "{\"tasks\": {";
  for (int i = 0; i < kTasks; ++i) {
    if (i > 0) text += ",";
    text +=
        "\"" + taskID(i) + "\": {\"task_id\": \"" + taskID(i) + "\", \"status\": \"" +
        (i % 4 == 0 ? "running" : "completed") +
        "\", \"created_at\": \"2025-01-02T03:04:05Z\", \"result\": {\"n\": " + std::to_string(i) +
        "}}";
  }
  return text + "}}";
}

TEST(Crash, KillDuringConcurrentAcknowledgementsKeepsALoadableSubset) {
  TempDir home;
  const std::string taskFile = home / "sevlo/tasks.json";
  writeText(taskFile, seedText(), 0640);
  std::set<std::string> held;
  for (int i = 0; i < kTasks; ++i) held.insert(taskID(i));

  DevPanel panel;
  std::random_device seedSource;
  const unsigned seed = seedSource();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const int rounds = scaled(12);
  int answeredTotal = 0;
  for (int round = 0; round < rounds && !held.empty(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Some kills land during start-up, while the sweep rewrites the file.
    const bool duringStartUp = round % 4 == 3;
    auto daemon =
        std::make_unique<Daemon>(panel, Env{{"SEVLO_CONFIG_DIR", home / "sevlo/sites-enabled"}});
    std::vector<std::string> order(held.begin(), held.end());
    std::shuffle(order.begin(), order.end(), random);

    std::mutex mu;
    std::condition_variable firstAnswer;
    std::set<std::string> answered;
    std::atomic<std::size_t> nextTask{0};
    std::vector<std::thread> ackers;
    if (duringStartUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    } else {
      ASSERT_TRUE(daemon->waitListening()) << daemon->log();
      for (int a = 0; a < kAckers; ++a) {
        ackers.emplace_back([&] {
          for (std::size_t i; (i = nextTask++) < order.size();) {
            auto r =
                request(daemon->port(), "POST", "/v1/tasks/" + order[i] + "/ack", panel.token());
            if (!r) return;  // killed
            if (r->body != kAcknowledged) ADD_FAILURE() << r->raw;
            std::lock_guard lock(mu);
            answered.insert(order[i]);
            firstAnswer.notify_all();
          }
        });
      }
      // The kill lands at a random moment after acknowledgements are flowing, however slow
      // the build (sanitizers) makes the first handshakes.
      {
        std::unique_lock lock(mu);
        firstAnswer.wait_for(lock, std::chrono::seconds(30), [&] { return !answered.empty(); });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
    }
    daemon->process().signal(SIGKILL);
    ASSERT_TRUE(daemon->process().waitExit().has_value());
    for (auto& t : ackers) t.join();
    daemon.reset();

    const DecodedTaskFile decoded = decodeTaskFile(readText(taskFile));
    ASSERT_FALSE(decoded.stopped.has_value()) << decoded.stopped->message();
    ASSERT_TRUE(decoded.tasks.has_value());
    std::set<std::string> now;
    for (const auto& [id, task] : *decoded.tasks) {
      now.insert(id);
      EXPECT_TRUE(held.contains(id)) << id << " came back";
      EXPECT_FALSE(answered.contains(id)) << id << " was acknowledged";
      ASSERT_NE(task, nullptr) << id;
      EXPECT_EQ(task->taskID, id);
    }
    answeredTotal += static_cast<int>(answered.size());
    held = std::move(now);
  }
  // Nothing was ever set aside: the file was whole at every start.
  for (const auto& entry : std::filesystem::directory_iterator(home / "sevlo")) {
    EXPECT_EQ(entry.path().filename().string().find("set-aside"), std::string::npos)
        << entry.path();
  }
  EXPECT_GT(answeredTotal, 0);
}

// The processes `pid` started that still run (its threads' children).
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

// The daemon killed while openssl makes a key: openssl ends with it, and the next start removes
// the private folder it was writing into.
TEST(Crash, KillDuringOpensslEndsItAndTheNextStartRemovesItsFolder) {
  TempDir bin;
  TempDir certs;
  std::filesystem::create_symlink(std::string(INGRESS_STUBS_DIR) + "/stub", bin / "openssl");
  DevPanel panel;
  const Env env{{"PATH", bin.path() + ":" + INGRESS_STUBS_DIR + ":" + currentEnv()["PATH"]},
                {"SELF_SIGNED_CERT_DIR", certs.path()}};
  auto daemon = std::make_unique<Daemon>(panel, env);
  ASSERT_TRUE(daemon->waitListening()) << daemon->log();
  writeText(daemon->recordDir() + "/openssl.sleep", "300");
  std::thread renew([&] {
    (void)request(daemon->port(), "POST", "/v1/ssl/renew-self-signed", panel.token(),
                  R"({"domain":"k.test"})");
  });
  std::vector<pid_t> openssl;
  for (int i = 0; i < 1000 && openssl.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    if (pathExists(daemon->recordDir() + "/openssl.calls")) {
      openssl = childrenOf(daemon->process().pid());
    }
  }
  ASSERT_EQ(openssl.size(), 1u) << daemon->log();
  // The stand-in's own sleep is not openssl; it is ended here at the end.
  const std::vector<pid_t> sleeping = childrenOf(openssl[0]);

  daemon->process().signal(SIGKILL);
  ASSERT_TRUE(daemon->process().waitExit().has_value());
  renew.join();
  bool ended = false;
  for (int i = 0; i < 1000 && !(ended = !processRunning(openssl[0])); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "openssl outlived the daemon";
  for (pid_t p : sleeping) ::kill(p, SIGKILL);

  std::vector<std::string> folders;
  for (const auto& e : std::filesystem::directory_iterator(certs.path())) {
    if (e.is_directory()) folders.push_back(e.path());
  }
  ASSERT_EQ(folders.size(), 1u);
  daemon = std::make_unique<Daemon>(panel, env);
  ASSERT_TRUE(daemon->waitListening()) << daemon->log();
  EXPECT_FALSE(pathExists(folders[0]));
  EXPECT_NE(daemon->log().find(" removed private openssl folder " + folders[0] +
                               ": left behind by an earlier run that ended mid-way\n"),
            std::string::npos)
      << daemon->log();
}

}  // namespace
}  // namespace ingress::test
