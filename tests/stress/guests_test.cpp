// Floods of connections that never show the token: the panel's health request, on a new TLS
// connection with the token, is answered throughout. Beyond the cap of 1024 connections a new
// one closes a guest (silent ones first, then the one open longest), a refused request closes
// its connection, and a guest has a short limit for its handshake and first header.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress.h"

namespace ingress::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFlood = 1030;  // beyond the daemon's cap of 1024
constexpr auto kFloodTime = 25s;
constexpr auto kProbeEvery = 500ms;

// The panel's view during a flood: a health request with the token on a new connection
// every kProbeEvery, each timed from connect to answer.
class Prober {
 public:
  Prober(unsigned short port, std::string token)
      : port_(port), token_(std::move(token)), thread_([this] { run(); }) {}
  ~Prober() { stop(); }

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  // Every probe answered 200 with the health envelope; prints the answered ones' times.
  void expectAllAnswered(const std::string& flood) {
    stop();
    ASSERT_FALSE(answerTimes_.empty()) << "no probe was answered";
    std::vector<double> ms;
    for (auto t : answerTimes_) {
      ms.push_back(std::chrono::duration<double, std::milli>(t).count());
    }
    std::sort(ms.begin(), ms.end());
    std::cout << flood << ": " << ms.size() << " of " << probes_
              << " probes answered; their time median " << ms[ms.size() / 2] << " ms, max "
              << ms.back() << " ms\n";
    EXPECT_EQ(static_cast<int>(ms.size()), probes_) << "the panel was shut out";
  }

 private:
  void run() {
    while (running_) {
      const auto start = Clock::now();
      // Generous: a probe that waits in line is slow, not lost.
      auto r = request(port_, "GET", "/v1/health", token_, {}, 30s);
      ++probes_;
      if (r && r->status == 200 && r->body == kHealth) answerTimes_.push_back(Clock::now() - start);
      std::this_thread::sleep_until(start + kProbeEvery);
    }
  }

  unsigned short port_;
  std::string token_;
  std::atomic<bool> running_{true};
  std::vector<Clock::duration> answerTimes_;
  int probes_ = 0;
  std::thread thread_;
};

class Guests : public ::testing::Test {
 protected:
  void SetUp() override {
    // Descriptors for the flood on this side and, inherited, on the daemon's.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 16384);
    setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, 4u * kFlood) << "too few descriptors for the flood";
    daemon_ = std::make_unique<Daemon>(panel_);
    ASSERT_TRUE(daemon_->waitListening()) << daemon_->log();
    idle_ = idleDescriptors(*daemon_, panel_.token());
  }

  // After a flood: every connection of it closed, the panel served.
  void expectBackToIdle() {
    EXPECT_EQ(settleDescriptors(daemon_->process().pid(), idle_, 60s), idle_);
    EXPECT_TRUE(healthy(daemon_->port(), panel_.token()));
  }

  DevPanel panel_;
  std::unique_ptr<Daemon> daemon_;
  int idle_ = 0;
};

// 1030 TLS connections each send a request without the token and then sit idle, each sending
// another every 100 s (about 10 requests a second in all); a closed one reconnects to send.
TEST_F(Guests, RefusedClientsIdlingAtTheCapLeaveThePanelIn) {
  const std::string refused = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<TLSClient>> flood(kFlood);
  auto knock = [&](std::unique_ptr<TLSClient>& c) {
    if (c == nullptr || !c->send(refused) || !c->receive()) {
      c = std::make_unique<TLSClient>(daemon_->port(), TLSOptions{.timeout = 10s});
      if (c->send(refused)) (void)c->receive();
    }
  };
  Prober prober(daemon_->port(), panel_.token());
  const auto end = Clock::now() + kFloodTime;
  // Opened by two threads, as fast as the daemon takes them.
  std::vector<std::thread> openers;
  for (int t = 0; t < 2; ++t) {
    openers.emplace_back([&, t] {
      for (int i = t; i < kFlood && Clock::now() < end; i += 2) knock(flood[i]);
    });
  }
  for (auto& t : openers) t.join();
  // Then one request every 100 ms, round the connections.
  for (int i = 0; Clock::now() < end; i = (i + 1) % kFlood) {
    knock(flood[i]);
    std::this_thread::sleep_for(100ms);
  }
  prober.expectAllAnswered("refused clients idling");
  flood.clear();
  expectBackToIdle();
}

// Waves of 1030 bare TCP connections that send nothing, a wave every 5 s; each wave is held
// until two more have come.
TEST_F(Guests, WavesOfSilentConnectionsLeaveThePanelIn) {
  std::vector<std::vector<int>> waves;
  Prober prober(daemon_->port(), panel_.token());
  for (const auto end = Clock::now() + kFloodTime; Clock::now() < end;) {
    const auto next = Clock::now() + 5s;
    if (waves.size() >= 2) {
      for (int fd : waves[waves.size() - 2]) ::close(fd);
      waves[waves.size() - 2].clear();
    }
    std::vector<int>& wave = waves.emplace_back();
    for (int i = 0; i < kFlood; ++i) {
      const int fd = connectTCP(daemon_->port());
      if (fd >= 0) wave.push_back(fd);
    }
    std::this_thread::sleep_until(next);
  }
  prober.expectAllAnswered("silent connection waves");
  for (auto& wave : waves) {
    for (int fd : wave) ::close(fd);
  }
  expectBackToIdle();
}

// Plain TCP connections to the daemon, as many as `count`, from `source`, each sending `first`
// (maybe nothing) and then nothing more; -1 for a connection that failed.
std::vector<int> openWave(unsigned short port, int count, const char* source,
                          const std::string& first) {
  std::vector<int> wave;
  for (int i = 0; i < count; ++i) {
    const int fd = connectTCP(port, source);
    if (fd >= 0 && !first.empty()) (void)::write(fd, first.data(), first.size());
    wave.push_back(fd);
  }
  return wave;
}

void closeWave(std::vector<int>& wave) {
  for (int fd : wave) {
    if (fd >= 0) ::close(fd);
  }
  wave.clear();
}

// At the cap a new connection closes a guest: one that has sent nothing before one that has
// (a TLS handshake begun), each the one open longest; never a connection that has shown the
// token.
TEST_F(Guests, AtTheCapSilentGuestsMakeRoomFirstAndTrustedConnectionsStay) {
  auto trusted = std::make_unique<TLSClient>(daemon_->port(), TLSOptions{.timeout = 60s});
  const std::string health =
      "GET /v1/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + panel_.token() + "\r\n\r\n";
  ASSERT_TRUE(trusted->send(health));
  ASSERT_TRUE(trusted->receive().has_value());

  // A guest past its handshake outlasts a wave of silent connections, and is served.
  {
    TLSClient guest(daemon_->port(), {.timeout = 60s});
    ASSERT_TRUE(guest.connected()) << guest.failure();
    std::vector<int> silent = openWave(daemon_->port(), kFlood, nullptr, "");
    ASSERT_TRUE(guest.send(health)) << "a guest that had talked made room for silent ones";
    auto r = guest.receive();
    ASSERT_TRUE(r.has_value()) << "a guest that had talked made room for silent ones";
    EXPECT_EQ(r->body, kHealth);
    closeWave(silent);
  }
  // A wave of connections that each send a byte (a handshake begun) closes it.
  {
    TLSClient guest(daemon_->port(), {.timeout = 60s});
    ASSERT_TRUE(guest.connected()) << guest.failure();
    std::vector<int> talking = openWave(daemon_->port(), kFlood, nullptr, "\x16");
    // A fast wave reaches the cap before the daemon has read its bytes, and a connection not
    // yet read counts as silent; once they are read, the next talking connection at the cap
    // closes the guest, the one that talked longest ago.
    std::this_thread::sleep_for(1s);
    const auto lastOpen = Clock::now();
    talking.push_back(connectTCP(daemon_->port(), nullptr));
    if (talking.back() >= 0) (void)::write(talking.back(), "\x16", 1);
    std::string received;
    guest.readUntilClosed(&received);
    EXPECT_EQ(received, "");
    // Made room at the cap, not cut off at its time limit (10 s after its handshake).
    EXPECT_LT(Clock::now() - lastOpen, 5s);
    closeWave(talking);
  }

  ASSERT_TRUE(trusted->send(health)) << "a trusted connection was closed";
  auto r = trusted->receive();
  ASSERT_TRUE(r.has_value()) << "a trusted connection was closed";
  EXPECT_EQ(r->body, kHealth);
  trusted.reset();
  expectBackToIdle();
}

// One source opening plain TCP connections as fast as it can (two threads), each sending
// `first` (maybe nothing) and nothing more; it keeps the newest few thousand open.
class ConnectionFlood {
 public:
  ConnectionFlood(unsigned short port, const char* source, std::string first)
      : port_(port), source_(source), first_(std::move(first)) {
    for (int t = 0; t < 2; ++t) threads_.emplace_back([this] { run(); });
  }
  ~ConnectionFlood() { stop(); }
  // Stops and returns the connections opened per second.
  double stop() {
    running_ = false;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    return opened_ / seconds;
  }

 private:
  void run() {
    // Kept open well past the daemon's cap, so the daemon is the one that closes them.
    constexpr std::size_t kHeld = 2048;
    std::deque<int> held;
    while (running_) {
      const int fd = connectTCP(port_, source_);
      if (fd < 0) continue;
      ++opened_;
      if (!first_.empty()) (void)::write(fd, first_.data(), first_.size());
      held.push_back(fd);
      if (held.size() > kHeld) {
        ::close(held.front());
        held.pop_front();
      }
    }
    for (int fd : held) ::close(fd);
  }

  unsigned short port_;
  const char* source_;
  std::string first_;
  const Clock::time_point start_ = Clock::now();
  std::atomic<bool> running_{true};
  std::atomic<long> opened_{0};
  std::vector<std::thread> threads_;
};

// A distant panel during a fast flood from one source: each probe opens a connection (TLS
// handshake), waits 200 ms as a round trip across the world would, then sends its request
// with the token. Every probe is answered: the flood's connections, silent or fresh from
// an address that has not shown the token, make room before the probe's does. The daemon's
// address book knows 127.0.0.1, the panel's address here, from the health request each test
// starts with.
TEST_F(Guests, DelayedProbesGetThroughAFastFloodFromOneSource) {
  struct Case {
    std::string name;
    const char* source;  // the flood's address
    std::string first;   // what each flood connection sends
  };
  const std::vector<Case> cases{
      {"silent, from the panel's address", "127.0.0.1", ""},
      {"silent, from another address", "127.0.0.2", ""},
      {"a handshake begun, from another address", "127.0.0.2", "\x16"},
  };
  const std::string health =
      "GET /v1/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + panel_.token() + "\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int probes = 0;
    int answered = 0;
    ConnectionFlood flood(daemon_->port(), c.source, c.first);
    for (const auto end = Clock::now() + kFloodTime / 2; Clock::now() < end;) {
      ++probes;
      TLSClient probe(daemon_->port(), {.timeout = 30s});
      if (!probe.connected()) continue;
      std::this_thread::sleep_for(200ms);
      if (!probe.send(health)) continue;
      auto r = probe.receive();
      if (r && r->status == 200 && r->body == kHealth) ++answered;
    }
    const double rate = flood.stop();
    std::cout << c.name << ": flood of " << static_cast<long>(rate) << " connections/s; "
              << answered << " of " << probes << " delayed probes answered\n";
    EXPECT_EQ(answered, probes) << "the panel was shut out";
    EXPECT_GT(probes, 0);
    expectBackToIdle();
  }
}

}  // namespace
}  // namespace ingress::test
