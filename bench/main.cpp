// tamrel-bench: the latency loops of `make bench` (scripts/bench drives it).
//
//   tamrel-bench free-port
//   tamrel-bench seed-tasks --file F --count N
//   tamrel-bench ack --port P --token-file F --task-file F --tasks N --count N
//   tamrel-bench configure --port P --token-file F --count N --program NAME
//   tamrel-bench idle --port P --token-file F --count N --pids PID[,PID...]
//   tamrel-bench watch --dir D --sites N --count N
//
// ack and configure print key=value lines (milliseconds), each daemon request timed against
// its baseline in alternation, so a busy moment on the machine hits both sides alike. idle
// prints the server processes' resident memory before and with N idle keep-alive connections.
// watch lays out N sites on certbot's pairs in D and times the renewal watch's looks at them.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "baselines.h"
#include "bench_client.h"
#include "core/files.h"
#include "idle.h"
#include "latency.h"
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

// Acknowledges tasks spread over the store, each against writing and fsyncing the task file
// as it stands at that moment.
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
    if (Status synced = writeAndSync(copy, text); !synced) die(synced.error().message());
    const double syncMs = millisSince(start);
    (void)removeFile(copy);  // scratch: the next round writes it whole again
    if (i < kWarmup) continue;
    acks.push_back(ackMs);
    syncs.push_back(syncMs);
  }
  std::cout << formatSummary("ack", summarize(acks))
            << formatSummary("write_fsync", summarize(syncs)) << "task_file_bytes=" << bytes
            << "\n";
  return 0;
}

// Configures one site repeatedly, each time against one start of the same no-op program that
// the daemon runs as systemctl.
int configure(const Options& o) {
  const std::string token = readOrDie(need(o, "token-file"));
  const std::string program = need(o, "program");
  const int count = needInt(o, "count");
  constexpr std::string_view kSite = R"({"app_id":"bench-app","domains":["bench.example.com"],)"
                                     R"("compute_private_ip":"10.0.0.5","local_port":8080})";
  auto client = connectOrDie(o);

  std::vector<double> configures, spawns;
  for (int i = 0; i < count + kWarmup; ++i) {
    const double configureMs = timedRequest(*client, "/v1/ingress/configure", token, kSite,
                                            "Sevlo reverse proxy configured");
    const auto start = std::chrono::steady_clock::now();
    if (Status ran = spawnOnce(program, {"restart", "sevlo"}); !ran) die(ran.error().message());
    const double spawnMs = millisSince(start);
    if (i < kWarmup) continue;
    configures.push_back(configureMs);
    spawns.push_back(spawnMs);
  }
  std::cout << formatSummary("configure", summarize(configures))
            << formatSummary("spawn", summarize(spawns));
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
  std::cout << "rss_before_kib=" << m->beforeKib << "\nrss_after_kib=" << m->afterKib
            << "\nkib_per_connection=" << double(m->afterKib - m->beforeKib) / m->held << "\n";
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
  if (command == "ack") return ack(o);
  if (command == "configure") return configure(o);
  if (command == "idle") return idle(o);
  if (command == "watch") return watch(o);
  die("usage: tamrel-bench free-port | seed-tasks | ack | configure | idle | watch (see "
      "bench/main.cpp)");
}
