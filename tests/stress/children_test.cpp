// Host programs started by the daemon inherit nothing but the standard streams: no listening
// socket, no client connection, no pipe or file of another request.
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress.h"

namespace ingress::test {
namespace {

// Stands in for a host program: writes, one line each, the descriptors it holds and what
// they are, into $STUB_RECORD_DIR/fds.<pid>. The shell keeps its own script open, and the
// glob's directory descriptor is gone once the loop runs: neither is reported.
constexpr std::string_view kReporter = R"(#!/bin/sh
report="$STUB_RECORD_DIR/fds.$$"
for f in /proc/self/fd/*; do
  [ -e "$f" ] || continue
  [ "$f" -ef "$0" ] && continue
  if [ -S "$f" ]; then kind=socket
  elif [ -p "$f" ]; then kind=pipe
  elif [ -c "$f" ]; then kind=device
  else kind=file
  fi
  printf '%s %s\n' "${f##*/}" "$kind" >>"$report.part"
done
mv "$report.part" "$report"
)";

TEST(Children, ConcurrentRequestsPassOnlyTheStandardStreams) {
  TempDir bin;
  for (const char* program : {"systemctl", "certbot"}) writeText(bin / program, kReporter, 0755);
  DevPanel panel;
  Daemon daemon(panel, {{"PATH", bin.path() + ":" + currentEnv()["PATH"]}});
  ASSERT_TRUE(daemon.waitListening()) << daemon.log();

  // Idle keep-alive connections stay open meanwhile, so the daemon holds their sockets.
  std::vector<std::unique_ptr<TLSClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<TLSClient>(daemon.port()));
    ASSERT_TRUE(idle.back()->send("GET /v1/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                  panel.token() + "\r\n\r\n"));
    ASSERT_TRUE(idle.back()->receive());
  }
  // Requests that start host programs, all at once.
  struct Call {
    std::string path;
    std::string body;
    int programs;  // host programs it starts
  };
  const std::vector<Call> calls{
      {"/v1/ingress/configure",
       R"({"app_id":"shop","domain":"a.example.com","compute_private_ip":"10.0.0.7","local_port":80})",
       1},
      {"/v1/cleanup", R"({"app_id":"shop","remove_app_config":true})", 1},
      {"/v1/ssl/configure", R"({"domain":"a.example.com"})", 2},  // certbot, then systemctl
  };
  constexpr int kRequests = 18;
  std::latch start(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      const Call& call = calls[i % calls.size()];
      start.arrive_and_wait();
      auto r = request(daemon.port(), "POST", call.path, panel.token(), call.body);
      EXPECT_TRUE(r && r->status == 200) << call.path;
    });
  }
  for (auto& t : threads) t.join();

  int reports = 0;
  for (const auto& entry : std::filesystem::directory_iterator(daemon.recordDir())) {
    if (!entry.path().filename().string().starts_with("fds.")) continue;
    ++reports;
    EXPECT_EQ(readText(entry.path()), "0 device\n1 pipe\n2 pipe\n") << entry.path();
  }
  // Restarts are shared by the requests waiting when one begins: at least one ran, and never
  // more than one per request.
  int certbotRuns = 0;
  int programs = 0;
  for (int i = 0; i < kRequests; ++i) {
    programs += calls[i % calls.size()].programs;
    certbotRuns += calls[i % calls.size()].path == "/v1/ssl/configure" ? 1 : 0;
  }
  EXPECT_GT(reports, certbotRuns);
  EXPECT_LE(reports, programs);
}

}  // namespace
}  // namespace ingress::test
