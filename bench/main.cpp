// tamrel-bench: the latency loops of `make bench` (scripts/bench drives it).
//
//   tamrel-bench free-port
//   tamrel-bench seed-tasks --file F --count N
//   tamrel-bench seed-sites --dir D --count N
//   tamrel-bench ack --port P --token-file F --task-file F --tasks N --count N
//   tamrel-bench ack-burst --port P --token-file F --task-file F --tasks N --count N
//   tamrel-bench configure --port P --token-file F --count N (--program NAME | --reference-port Q)
//   tamrel-bench idle --port P --token-file F --count N --pids PID[,PID...]
//   tamrel-bench watch --dir D --sites N --count N
//
// ack and configure print key=value lines (milliseconds), each daemon request timed against
// its baseline in alternation, so a busy moment on the machine hits both sides alike.
// ack-burst prints how many saves N acknowledgements sent at once cost. idle prints the server
// processes' resident memory before and with N idle keep-alive connections. watch lays out N
// sites on certbot's pairs in D and times the renewal watch's looks at them.
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "baselines.h"
#include "bench_client.h"
#include "core/files.h"
#include "idle.h"
#include "latency.h"
#include "seed_sites.h"
#include "seed_tasks.h"
#include "watch.h"

using namespace ingress;
using namespace ingress::bench;

namespace {

// Loop iterations that warm caches and are not counted.
constexpr int kWarmup = 3;

[[noreturn]] void die(const std::string& why) {
  std::cerr << "tamrel-bench: " << why << "\n";
  std::exit(1);
}

using Options = std::map<std::string, std::string>;

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 2; i < argc; i += 2) {
    const std::string key = argv[i];
    if (!key.starts_with("--") || i + 1 >= argc) die("bad option " + key);
    o[key.substr(2)] = argv[i + 1];
  }
  return o;
}

std::string need(const Options& o, const std::string& key) {
  auto it = o.find(key);
  if (it == o.end()) die("--" + key + " is required");
  return it->second;
}

int needInt(const Options& o, const std::string& key) { return std::stoi(need(o, key)); }

std::string readOrDie(const std::string& path) {
  auto text = readFile(path);
  if (!text) die(text.error().message());
  return *text;
}

std::unique_ptr<BenchClient> connectOrDie(const Options& o) {
  auto client = BenchClient::connect(static_cast<unsigned short>(needInt(o, "port")));
  if (!client) die(client.error().message());
  return std::move(*client);
}

// One daemon request; dies unless it answers 200 with `expect` in the body.
double timedRequest(BenchClient& client, std::string_view path, std::string_view token,
                    std::string_view body, std::string_view expect) {
  const auto start = std::chrono::steady_clock::now();
  auto answer = client.exchange("POST", path, token, body);
  const double ms = millisSince(start);
  if (!answer) die(std::string(path) + ": " + answer.error().message());
  if (answer->status != 200 || answer->body.find(expect) == std::string::npos) {
    die(std::string(path) + ": unexpected answer " + std::to_string(answer->status) + " " +
        answer->body);
  }
  return ms;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("no free port");
  }
  ::close(fd);
  std::cout << ntohs(addr.sin_port) << "\n";
  return 0;
}

int seedTasks(const Options& o) {
  if (Status written = replaceFile(need(o, "file"), seededTaskFile(needInt(o, "count")));
      !written) {
    die(written.error().message());
  }
  return 0;
}

int seedSites(const Options& o) {
  if (Status written = seedSiteFiles(need(o, "dir"), needInt(o, "count")); !written) {
    die(written.error().message());
  }
  return 0;
}

// Acknowledges tasks spread over the store, each against writing, fsyncing and renaming (over
// a copy beside it) the task file as it stands at that moment.
int ack(const Options& o) {
  const std::string token = readOrDie(need(o, "token-file"));
  const std::string taskFile = need(o, "task-file");
  const std::string copy = taskFile + ".bench-copy";
  const int tasks = needInt(o, "tasks");
  const int count = needInt(o, "count");
  if (count + kWarmup > tasks) die("--count exceeds the seeded tasks");
  const int stride = tasks / (count + kWarmup);
  auto client = connectOrDie(o);

  std::vector<double> acks, syncs;
  std::size_t bytes = 0;
  for (int i = 0; i < count + kWarmup; ++i) {
    const std::string path = "/v1/tasks/" + seededTaskID(i * stride) + "/ack";
    const double ackMs = timedRequest(*client, path, token, "", "task acknowledged");

    const std::string text = readOrDie(taskFile);
    bytes = text.size();
    const auto start = std::chrono::steady_clock::now();
    if (Status synced = writeSyncAndRename(copy, text); !synced) die(synced.error().message());
    const double syncMs = millisSince(start);
    (void)removeFile(copy);  // scratch: the next round writes it whole again
    if (i < kWarmup) continue;
    acks.push_back(ackMs);
    syncs.push_back(syncMs);
  }
  std::cout << formatSummary("ack", summarize(acks))
            << formatSummary("write_fsync_rename", summarize(syncs)) << "task_file_bytes=" << bytes
            << "\n";
  return 0;
}

// Acknowledges the last `count` seeded tasks at once, each on a connection of its own opened
// beforehand, and counts the saves they cost: the renames onto the task file's name (inotify)
// from the first request sent until the last answer is read and no rename has followed for
// three seconds (saves of acknowledgements whose connection failed count too, so a build that
// saves once per acknowledgement shows it).
int ackBurst(const Options& o) {
  using namespace std::chrono_literals;
  const std::string token = readOrDie(need(o, "token-file"));
  const std::string taskFile = need(o, "task-file");
  const int tasks = needInt(o, "tasks");
  const int count = needInt(o, "count");
  if (count > tasks) die("--count exceeds the seeded tasks");
  std::vector<std::unique_ptr<BenchClient>> clients;
  for (int i = 0; i < count; ++i) clients.push_back(connectOrDie(o));

  const std::string name = taskFile.substr(taskFile.rfind('/') + 1);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Both ends of each rename are watched: the kernel merges an event into an unread one just
  // like it, so renames onto one name alone would count once between two reads.
  if (watch < 0 ||
      ::inotify_add_watch(watch, pathDir(taskFile).c_str(), IN_MOVED_FROM | IN_MOVED_TO) < 0) {
    die("inotify on the task file's folder failed");
  }
  // Renames onto the task file's name since the last call.
  auto renames = [&] {
    int n = 0;
    alignas(inotify_event) char events[64 * 1024];
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        if ((e->mask & IN_MOVED_TO) != 0 && e->len > 0 && name == e->name) ++n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return n;
  };

  std::latch go(count + 1);
  std::atomic<int> failed{0};
  std::string firstFailure;
  std::mutex failureMu;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      const std::string path = "/v1/tasks/" + seededTaskID(tasks - 1 - i) + "/ack";
      go.arrive_and_wait();
      auto answer = clients[static_cast<std::size_t>(i)]->exchange("POST", path, token);
      if (answer && answer->body.find("task acknowledged") != std::string::npos) return;
      ++failed;
      std::lock_guard lock(failureMu);
      if (firstFailure.empty()) {
        firstFailure = answer ? "answer " + answer->body : answer.error().message();
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go.arrive_and_wait();
  for (auto& t : threads) t.join();
  const double wallMs = millisSince(start);
  int saves = renames();
  for (int quiet = 0; quiet < 30; ++quiet) {
    std::this_thread::sleep_for(100ms);
    if (const int more = renames(); more > 0) {
      saves += more;
      quiet = 0;
    }
  }
  ::close(watch);
  std::cout << "burst_acks=" << count << "\nburst_saves=" << saves << "\nburst_wall_ms=" << wallMs
            << "\nburst_failed=" << failed << "\n";
  if (failed > 0) std::cerr << "tamrel-bench: first failure: " << firstFailure << "\n";
  return 0;
}

// Configures one site repeatedly, each time against one start of the same no-op program that
// the daemon runs as systemctl, or with --reference-port against the same configure on another
// daemon (one whose site folder holds no other sites).
int configure(const Options& o) {
  const std::string token = readOrDie(need(o, "token-file"));
  const std::string program = o.contains("reference-port") ? "" : need(o, "program");
  const int count = needInt(o, "count");
  constexpr std::string_view kSite = R"({"app_id":"bench-app","domains":["bench.example.com"],)"
                                     R"("compute_private_ip":"10.0.0.5","local_port":8080})";
  auto client = connectOrDie(o);
  std::unique_ptr<BenchClient> reference;
  if (o.contains("reference-port")) {
    Options other = o;
    other["port"] = need(o, "reference-port");
    reference = connectOrDie(other);
  }
  constexpr std::string_view kConfigured = "Sevlo reverse proxy configured";

  std::vector<double> configures, references;
  for (int i = 0; i < count + kWarmup; ++i) {
    const double configureMs =
        timedRequest(*client, "/v1/ingress/configure", token, kSite, kConfigured);
    double referenceMs = 0;
    if (reference) {
      referenceMs = timedRequest(*reference, "/v1/ingress/configure", token, kSite, kConfigured);
    } else {
      const auto start = std::chrono::steady_clock::now();
      if (Status ran = spawnOnce(program, {"restart", "sevlo"}); !ran) die(ran.error().message());
      referenceMs = millisSince(start);
    }
    if (i < kWarmup) continue;
    configures.push_back(configureMs);
    references.push_back(referenceMs);
  }
  std::cout << formatSummary("configure", summarize(configures))
            << formatSummary(reference ? "reference_configure" : "spawn", summarize(references));
  return 0;
}

// Idle keep-alive connections against one server; its processes' resident sets are summed.
int idle(const Options& o) {
  std::vector<int> pids;
  const std::string list = need(o, "pids");
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    pids.push_back(std::stoi(list.substr(at, comma - at)));
    at = comma + 1;
  }
  const int count = needInt(o, "count");
  auto m = holdIdleConnections(static_cast<unsigned short>(needInt(o, "port")),
                               readOrDie(need(o, "token-file")), count, pids);
  if (!m) die(m.error().message());
  const int second = m->held - m->held / 2;
  std::cout << "rss_before_kib=" << m->beforeKib << "\nrss_half_kib=" << m->halfKib
            << "\nrss_after_kib=" << m->afterKib
            << "\nkib_per_connection=" << double(m->afterKib - m->beforeKib) / m->held
            << "\nkib_per_connection_second_half=" << double(m->afterKib - m->halfKib) / second
            << "\n";
  return 0;
}

// The renewal watch over many sites (bench/watch.h).
int watch(const Options& o) {
  std::cout << measureWatch(need(o, "dir"), needInt(o, "sites"), needInt(o, "count"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const Options o = parseOptions(argc, argv);
  if (command == "free-port") return freePort();
  if (command == "seed-tasks") return seedTasks(o);
  if (command == "seed-sites") return seedSites(o);
  if (command == "ack") return ack(o);
  if (command == "ack-burst") return ackBurst(o);
  if (command == "configure") return configure(o);
  if (command == "idle") return idle(o);
  if (command == "watch") return watch(o);
  die("usage: tamrel-bench free-port | seed-tasks | seed-sites | ack | ack-burst | configure | "
      "idle | watch (see bench/main.cpp)");
}
