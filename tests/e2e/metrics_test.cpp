// The metrics listener as a scraper and a hostile client meet it: off unless configured, a
// text that a real parser reads, counters that follow the requests made, certificate dates
// that match the files, and connections that stay bounded.
#include "support/metrics.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/e2e.h"

namespace ingress::test {
namespace {

// The not-after date of the certificate at `path`, as openssl prints it, in Unix seconds.
double opensslNotAfter(const std::string& path) {
  const std::string out = commandOutput("date -u -d \"$(openssl x509 -noout -enddate -in " + path +
                                        " | cut -d= -f2)\" +%s");
  return out.empty() ? -1 : std::stod(out);
}

class Metrics : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { panel_ = new DevPanel(); }
  static void TearDownTestSuite() { delete panel_; }

  void start() {
    metricsPort_ = freePort();
    daemon_ = std::make_unique<Daemon>(
        *panel_, Env{{"NODE_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort_)}});
    ASSERT_TRUE(daemon_->waitListening()) << daemon_->log();
  }
  std::optional<HTTPResult> call(const std::string& method, const std::string& path,
                                 const std::string& body = {}, bool withToken = true) {
    return request(daemon_->port(), method, path, withToken ? panel_->token() : "", body);
  }
  // The samples of a scrape taken once the listener's last rendering can no longer be reused.
  std::map<std::string, double> freshSamples() {
    std::this_thread::sleep_for(1100ms);
    const std::string text = scrapeMetrics(metricsPort_);
    auto samples = parseMetrics(text);
    EXPECT_TRUE(samples.has_value()) << text;
    return samples.value_or(std::map<std::string, double>{});
  }

  static DevPanel* panel_;
  unsigned short metricsPort_ = 0;
  std::unique_ptr<Daemon> daemon_;
};
DevPanel* Metrics::panel_ = nullptr;

TEST_F(Metrics, NoListenerUnlessConfigured) {
  Daemon plain(*panel_);
  ASSERT_TRUE(plain.waitListening()) << plain.log();
  EXPECT_EQ(listeningSockets(plain.process().pid()), 1);

  start();
  EXPECT_EQ(listeningSockets(daemon_->process().pid()), 2);
}

TEST_F(Metrics, InvalidAddressIsFatalAtStart) {
  Daemon bad(*panel_, Env{{"NODE_METRICS_ADDR", "127.0.0.1:99999"}});
  EXPECT_EQ(bad.waitExit(), kExitConfiguration);
  EXPECT_NE(bad.log().find("invalid NODE_METRICS_ADDR: listen tcp 127.0.0.1:99999: invalid port"),
            std::string::npos)
      << bad.log();
}

TEST_F(Metrics, ScrapeParsesAndFollowsRequestsAndCertificates) {
  start();
  const std::string text = scrapeMetrics(metricsPort_);
  ASSERT_NE(text, "");
  // promtool, too, reads it, and finds nothing against the naming conventions.
  TempDir dir;
  writeText(dir / "metrics.txt", text);
  EXPECT_EQ(commandOutput("promtool check metrics <" + (dir / "metrics.txt") + " 2>&1; echo $?"),
            "0\n");
  std::map<std::string, double> before = freshSamples();

  // A self-signed certificate for a site, then requests answered and refused.
  auto configured =
      call("POST", "/v1/ssl/configure",
           R"({"app_id":"shop","domain":"shop.example.test","force_self_signed":true,)"
           R"("compute_private_ip":"10.0.0.7","local_port":3000})");
  ASSERT_TRUE(configured && configured->status == 200);
  ASSERT_NE(readText(daemon_->configDir() + "/shop.conf").find("ssl_certificate "),
            std::string::npos);
  ASSERT_TRUE(call("POST", "/v1/ingress/configure",
                   R"({"app_id":"plain","domain":"plain.example.test",)"
                   R"("compute_private_ip":"10.0.0.8","local_port":3000})"))
      << daemon_->log();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call("GET", "/v1/health"));
  ASSERT_TRUE(call("GET", "/v1/health", {}, false));

  std::map<std::string, double> after = freshSamples();
  auto moved = [&](const std::string& key) { return after[key] - before[key]; };
  const std::string health = "tamrel_ingressd_http_requests_total{code=\"%\",route=\"/v1/health\"}";
  auto healthWith = [&](const std::string& code) {
    std::string key = health;
    return key.replace(key.find('%'), 1, code);
  };
  EXPECT_EQ(moved(healthWith("200")), 3);
  EXPECT_EQ(moved(healthWith("401")), 1);
  EXPECT_EQ(moved("tamrel_ingressd_http_requests_total{code=\"200\",route=\"/v1/ssl/configure\"}"),
            1);
  EXPECT_EQ(moved("tamrel_ingressd_http_handler_duration_seconds_count{route=\"/v1/health\"}"), 3);
  // Two syncs, one restart each, through the systemctl stand-in.
  EXPECT_EQ(moved("tamrel_ingressd_webserver_restarts_total{outcome=\"success\"}"), 2);
  EXPECT_EQ(after["tamrel_ingressd_webserver_last_restart_success{}"], 1);
  EXPECT_EQ(after["tamrel_ingressd_http_connections_open{}"], 0);

  const std::string shop = "{app=\"shop\",domain=\"shop.example.test\",kind=\"self_signed\"}";
  EXPECT_EQ(after["tamrel_ingressd_site_certificate_info" + shop], 1);
  EXPECT_EQ(after["tamrel_ingressd_site_certificate_unreadable" + shop], 0);
  const double notAfter =
      after["tamrel_ingressd_site_certificate_not_after_timestamp_seconds" + shop];
  EXPECT_EQ(notAfter, opensslNotAfter(daemon_->certDir() + "/shop.example.test.crt"));
  EXPECT_GT(notAfter,
            after["tamrel_ingressd_site_certificate_not_before_timestamp_seconds" + shop]);
  EXPECT_EQ(after["tamrel_ingressd_site_certificate_info"
                  "{app=\"plain\",domain=\"plain.example.test\",kind=\"none\"}"],
            1);

  // A certificate that no longer parses shows as unreadable; the scrape still succeeds.
  writeText(daemon_->certDir() + "/shop.example.test.crt", "not a certificate\n");
  std::map<std::string, double> broken = freshSamples();
  EXPECT_EQ(broken["tamrel_ingressd_site_certificate_unreadable" + shop], 1);
  EXPECT_FALSE(
      broken.contains("tamrel_ingressd_site_certificate_not_after_timestamp_seconds" + shop));

  EXPECT_GT(after["process_resident_memory_bytes{}"], 0);
  EXPECT_GT(after["process_open_fds{}"], 0);

  // Nothing secret is in the text: the token, the daemon key.
  const std::string last = scrapeMetrics(metricsPort_);
  EXPECT_EQ(last.find(panel_->token()), std::string::npos);
  EXPECT_EQ(last.find(kTestDaemonKey), std::string::npos);
}

TEST_F(Metrics, OtherRequestsAreRefusedAndIdleConnectionsDoNotBlockAScrape) {
  start();
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /other HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"GET /metrics/x HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"not http\r\n\r\n", 400},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    auto r = plainHTTP(metricsPort_, c.request);
    ASSERT_TRUE(r.has_value()) << c.request.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 40);
    EXPECT_EQ(r->header("Connection"), c.status == 200 && c.request.find("1.0") != std::string::npos
                                           ? std::nullopt
                                           : std::optional<std::string>("close"));
  }
  auto post = plainHTTP(metricsPort_, cases[2].request);
  EXPECT_EQ(post->header("Allow"), "GET, HEAD");
  // HEAD: the header of the text's answer, without the text.
  const std::string head = plainExchange(metricsPort_, "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_EQ(head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << head;

  // Many idle connections, far beyond the cap: the oldest make way, and a scrape still goes
  // through; the daemon holds only the capped number of them.
  const int before = openDescriptors(daemon_->process().pid());
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(connectTCP(metricsPort_));
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(scrapeMetrics(metricsPort_), "");
  EXPECT_LE(openDescriptors(daemon_->process().pid()), before + 40);
  // A client sending a header byte by byte forever is cut off at the header time limit.
  const int slow = connectTCP(metricsPort_);
  ASSERT_GE(slow, 0);
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  while (std::chrono::steady_clock::now() - started < 30s) {
    if (::send(slow, "G", 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    char byte;
    if (::recv(slow, &byte, 1, MSG_DONTWAIT) == 0) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closed);
  ::close(slow);
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace ingress::test
