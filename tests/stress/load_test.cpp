// The daemon under load: many clients at once mixing every route, each answer checked byte
// for byte, and the daemon back to its idle descriptors afterwards; and slow certbot runs
// that leave the quick routes answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/timestamp.h"
#include "stress/stress.h"

namespace ingress::test {
namespace {

constexpr int kClients = 64;
constexpr int kOwnTasks = 6;      // per client, acknowledged by that client alone
constexpr int kSharedTasks = 16;  // read by everyone, never acknowledged

std::string pad2(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }
std::string ownTask(int client, int k) { return "c" + pad2(client) + "-t" + std::to_string(k); }
std::string sharedTask(int k) { return "shared-" + pad2(k); }

// Own tasks are completed with a result; shared ones were running, so the start-up sweep
// marks them hung.
std::string taskFileText() {
  std::string text = "{\"tasks\": {";
  for (int c = 0; c < kClients; ++c) {
    for (int k = 0; k < kOwnTasks; ++k) {
      text += "\"" + ownTask(c, k) + "\": {\"task_id\": \"" + ownTask(c, k) +
              "\", \"status\": \"completed\", \"result\": {\"n\": " + std::to_string(k) + "}},";
    }
  }
  for (int k = 0; k < kSharedTasks; ++k) {
    text += "\"" + sharedTask(k) + "\": {\"task_id\": \"" + sharedTask(k) +
            "\", \"status\": \"running\", \"created_at\": \"2025-01-02T03:04:05Z\"}";
    text += k + 1 < kSharedTasks ? "," : "}}";
  }
  return text;
}

std::string ownTaskAnswer(int client, int k) {
  return "{\"data\":{\"n\":" + std::to_string(k) +
         "},\"error\":null,\"message\":\"task completed\","
         "\"status\":\"success\",\"task_id\":\"" +
         ownTask(client, k) + "\"}\n";
}
std::string sharedTaskAnswer(int k) {
  return "{\"data\":null,\"error\":{\"cleanup_required\":true,\"message\":\"node restarted while "
         "task was running\"},\"message\":\"task hung\",\"status\":\"hung\",\"task_id\":\"" +
         sharedTask(k) + "\"}\n";
}

std::string sitePayload(int client) {
  return R"({"app_id":"app-)" + pad2(client) + R"(","domain":"c)" + pad2(client) +
         R"(.example.com","compute_private_ip":"10.0.0.7","local_port":3000})";
}

// The certificate routes' answers, with any certificate_until value written as "T".
std::string sslAnswer(const std::string& data, const std::string& message) {
  return "{\"data\":" + data + ",\"error\":null,\"message\":\"" + message +
         "\",\"status\":\"success\",\"task_id\":\"\"}\n";
}
const std::string kLetsEncryptConfigured =
    sslAnswer(R"({"ssl_managed_by":"lets_encrypt","ssl_status":"lets_encrypt"})", "SSL configured");
const std::string kSelfSignedConfigured = sslAnswer(
    R"({"certificate_until":"T","ssl_managed_by":"self_signed","ssl_status":"self_signed",)"
    R"("warning":"self-signed certificate generated"})",
    "SSL configured");
const std::string kRenewed =
    sslAnswer(R"({"certificate_until":"T","ssl_managed_by":"self_signed","valid_days":365})",
              "self-signed certificate regenerated");
const std::string kLetsEncryptRemoved =
    sslAnswer(R"({"ssl_managed_by":"self_signed"})",
              "Let's Encrypt renewal config removed and self-signed fallback enabled");
const std::string kRenewalWithoutDomain =
    "{\"data\":null,\"error\":{\"code\":\"missing_domain\"},\"message\":\"self-signed renewal "
    "requires at least one domain\",\"status\":\"failed\",\"task_id\":\"\"}\n";

// The body with a certificate_until value that is a time stamp within a year from now
// written as "T"; any other body unchanged.
std::string withoutValidUntil(const std::string& body) {
  static const std::regex until(R"re("certificate_until":"([^"]*)")re");
  std::smatch m;
  if (!std::regex_search(body, m, until)) return body;
  auto t = parseRFC3339(m[1].str());
  if (!t || t->seconds < nowUTC().seconds + 364LL * 86400) return body;
  return std::string(m.prefix()) + R"("certificate_until":"T")" + std::string(m.suffix());
}

// One request and the answer it must get.
struct Call {
  std::string method;
  std::string target;
  std::string body;
  bool token = true;
  int status = 200;
  std::string answer;  // the exact body, certificate_until as "T"
  std::optional<std::string> location;
  int restarts = 0;  // restarts it waits for (shared with the requests waiting beside it)
  int certbotRuns = 0;
};

constexpr int kKinds = 14;

// The calls of one client: every route in turn, with its own tasks acknowledged one by one
// and read before and after. The routes that run openssl make a certificate in one round of
// eight, and in the others are refused for want of a domain (openssl is slow).
class ClientScript {
 public:
  explicit ClientScript(int client) : client_(client) {}

  Call next(int i) {
    const std::string me = pad2(client_);
    const std::string domain = "c" + me + ".example.com";
    const bool makeCertificate = (i / kKinds) % 8 == 0;
    switch (i % kKinds) {
      case 0: return {"GET", "/v1/health", "", true, 200, kHealth};
      case 1:
        return {"POST",
                "/v1/ingress/configure",
                sitePayload(client_),
                true,
                200,
                kConfigured,
                std::nullopt,
                1};
      case 2:
        return {"GET", "/v1/tasks/" + sharedTask(i % kSharedTasks), "", true,
                200,   sharedTaskAnswer(i % kSharedTasks)};
      case 3: {
        // Past its own tasks, a client acknowledges ids the store never held.
        const std::string id = acked_ < kOwnTasks ? ownTask(client_, acked_) : "c" + me + "-none";
        ++acked_;
        return {"POST", "/v1/tasks/" + id + "/ack", "", true, 200, kAcknowledged};
      }
      case 4: {
        const int k = (i / kKinds) % kOwnTasks;
        return {"GET", "/v1/tasks/" + ownTask(client_, k),
                "",    true,
                200,   k < acked_ ? kTaskNotFound : ownTaskAnswer(client_, k)};
      }
      case 5:
        return {"POST",
                "/v1/cleanup",
                R"({"app_id":"gone-)" + me + R"(","remove_app_config":true})",
                true,
                200,
                kCleanupAccepted,
                std::nullopt,
                1};
      case 6: return {"DELETE", "/nowhere/" + me, "", true, 404, kNotFound};
      case 7: return {"GET", "/v1/health", "", false, 401, kUnauthorized};
      case 8: return {"GET", "/v1/tasks?c=" + me, "", false, 301, "", "/v1/tasks/?c=" + me};
      case 9:
        return {"PUT", "/v1/ingress/configure",
                "{}",  true,
                200,   failedWithMessage("Sevlo sync requires app_id")};
      case 10:
        // certbot succeeds (the stand-in) and the site is written again.
        return {"POST", "/v1/ssl/configure",    sitePayload(client_), true,
                200,    kLetsEncryptConfigured, std::nullopt,         1,
                1};
      case 11:
        if (!makeCertificate) {
          return {"POST", "/v1/ssl/renew-self-signed", "{}", true, 200, kRenewalWithoutDomain};
        }
        return {"POST",
                "/v1/ssl/renew-self-signed",
                R"({"domain":")" + domain + R"("})",
                true,
                200,
                kRenewed,
                std::nullopt,
                1};
      case 12:
        return {"POST", "/v1/ssl/remove-letsencrypt", "",           true,
                200,    kLetsEncryptRemoved,          std::nullopt, 1};
      default:
        if (!makeCertificate) {
          return {"POST",
                  "/v1/ssl/configure",
                  R"({"force_self_signed":true})",
                  true,
                  200,
                  failedWithMessage("SSL configure requires at least one domain")};
        }
        return {"POST",
                "/v1/ssl/configure",
                R"({"domain":")" + domain + R"(","force_self_signed":true})",
                true,
                200,
                kSelfSignedConfigured,
                std::nullopt,
                1};
    }
  }

 private:
  int client_;
  int acked_ = 0;
};

std::string rawRequest(const Call& c, const std::string& token, bool keepAlive) {
  std::string raw = c.method + " " + c.target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (c.token) raw += "Authorization: Bearer " + token + "\r\n";
  raw += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
  if (!keepAlive) raw += "Connection: close\r\n";
  return raw + "\r\n" + c.body;
}

// Empty when the answer is right, else what is wrong with it.
std::string mismatch(const Call& c, const std::optional<HTTPResult>& r) {
  if (!r) return "no answer";
  if (r->status != c.status) return "status " + std::to_string(r->status) + ": " + r->raw;
  if (withoutValidUntil(r->body) != c.answer) return "body " + r->body;
  if (c.location) {
    if (r->header("Location") != c.location) return "location: " + r->raw;
  } else if (r->header("Content-Type") != "application/json") {
    return "content type: " + r->raw;
  }
  return "";
}

TEST(Load, ConcurrentClientsMixingEveryRoute) {
  TempDir home;
  writeText(home / "sevlo/tasks.json", taskFileText(), 0640);
  DevPanel panel;
  Daemon daemon(panel, {{"SEVLO_CONFIG_DIR", home / "sevlo/sites-enabled"}});
  ASSERT_TRUE(daemon.waitListening()) << daemon.log();
  const std::string token = panel.token();
  const int idle = idleDescriptors(daemon, token);

  const int perClient = scaled(4 * kKinds);
  std::atomic<int> answered{0};
  std::atomic<int> restarts{0};
  std::atomic<int> certbotRuns{0};
  std::mutex mu;
  std::vector<std::string> problems;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // Half the clients keep one connection for all their calls, half open one per call.
      const bool keepAlive = c % 2 == 0;
      std::unique_ptr<TLSClient> conn;
      ClientScript script(c);
      for (int i = 0; i < perClient; ++i) {
        // Clients start at different routes and rounds, so every route is busy at once.
        const Call call = script.next(i + c % kKinds + (c / kKinds) % 4 * kKinds);
        std::optional<HTTPResult> r;
        if (!keepAlive) {
          TLSClient once(daemon.port());
          if (once.send(rawRequest(call, token, false))) r = once.receive();
        } else {
          if (!conn) conn = std::make_unique<TLSClient>(daemon.port());
          if (conn->send(rawRequest(call, token, true))) r = conn->receive();
        }
        const std::string wrong = mismatch(call, r);
        if (!wrong.empty()) {
          std::lock_guard lock(mu);
          problems.push_back("client " + std::to_string(c) + ", " + call.method + " " +
                             call.target + ": " + wrong);
          return;
        }
        ++answered;
        restarts += call.restarts;
        certbotRuns += call.certbotRuns;
      }
    });
  }
  for (auto& t : clients) t.join();
  for (const std::string& p : problems) ADD_FAILURE() << p;
  EXPECT_EQ(answered, kClients * perClient);

  // Every certbot run that an answer reported ran, restarts were shared by the requests
  // waiting for them, and every client's site is on disk.
  const std::string calls = readText(daemon.recordDir() + "/systemctl.calls");
  EXPECT_GE(std::count(calls.begin(), calls.end(), '\n'), 1);
  EXPECT_LE(std::count(calls.begin(), calls.end(), '\n'), restarts.load());
  const std::string certbot = readText(daemon.recordDir() + "/certbot.calls");
  EXPECT_EQ(std::count(certbot.begin(), certbot.end(), '\n'), certbotRuns.load());
  for (int c = 0; c < kClients; ++c) {
    const std::string site = readText(home / ("sevlo/sites-enabled/app-" + pad2(c) + ".conf"));
    EXPECT_NE(site.find("c" + pad2(c) + ".example.com"), std::string::npos) << c;
  }
  EXPECT_EQ(settleDescriptors(daemon.process().pid(), idle), idle);
  EXPECT_TRUE(healthy(daemon.port(), token));
}

// Slow certbot runs hold their own requests only: health is answered while one of them runs
// and the others wait their turn for certbot.
TEST(Load, ConcurrentSlowCertbotRunsLeaveHealthAnswering) {
  constexpr int kRuns = 16;
  DevPanel panel;
  Daemon daemon(panel);
  ASSERT_TRUE(daemon.waitListening()) << daemon.log();
  const std::string certbotSleep = daemon.recordDir() + "/certbot.sleep";
  writeText(certbotSleep, "20");
  const std::string certbotCalls = daemon.recordDir() + "/certbot.calls";

  std::latch sent(kRuns);
  std::atomic<int> finished{0};
  std::vector<std::string> answers(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      const Call call{"POST", "/v1/ssl/configure",
                      R"({"domain":"s)" + pad2(i) + R"(.example.com"})"};
      // The last in the queue waits for every run before it.
      TLSClient conn(daemon.port(), {.timeout = 120s});
      const bool ok = conn.send(rawRequest(call, panel.token(), false));
      sent.count_down();
      auto r = ok ? conn.receive() : std::nullopt;
      answers[i] = r ? r->body : "no answer";
      ++finished;
    });
  }
  sent.wait();
  // Each run records its call before it sleeps.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto started = [&] {
    const std::string calls = readText(certbotCalls);
    return std::count(calls.begin(), calls.end(), '\n');
  };
  while (started() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(started(), 1);

  for (int i = 0; i < 5; ++i) EXPECT_TRUE(healthy(daemon.port(), panel.token()));
  EXPECT_EQ(finished, 0) << "health was answered only after a certbot run ended";

  // The runs after the first need not be slow.
  std::filesystem::remove(certbotSleep);
  for (auto& t : runs) t.join();
  for (const std::string& a : answers) EXPECT_EQ(a, kLetsEncryptConfigured);
  EXPECT_EQ(started(), kRuns);
}

}  // namespace
}  // namespace ingress::test
