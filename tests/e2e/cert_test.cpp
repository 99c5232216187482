// The three certificate routes as the panel meets them: real openssl, certbot and systemctl
// stand-ins, answers byte for byte (the time stamp aside), files, modes and logs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/timestamp.h"
#include "site/certificate_files.h"
#include "support/e2e.h"

namespace ingress::test {
namespace {

// Part of a body that is compared byte for byte, so the daemon's wording and this text must change
// together.
constexpr std::string_view kFallbackWarning =
    "Let's Encrypt unavailable; using self-signed certificate until DNS is ready";

// The configure answer after certbot failed and a self-signed pair took its place.
std::string fallbackAnswer() {
  // The "T" matches what CertRoutesBase::post() puts in place of the date, so compare this with
  // Answer::body and not with a raw response.
  return "{\"data\":{\"certificate_until\":\"T\",\"ssl_managed_by\":\"self_signed\","
         "\"ssl_status\":\"self_signed\",\"warning\":\"" +
         std::string(kFallbackWarning) +
         "\"},\"error\":null,\"message\":\"SSL configured\",\"status\":\"success\","
         "\"task_id\":\"\"}\n";
}

// Answers of the routes, with the certificate_until value swapped for "T".
struct Answer {
  std::string body;
  std::string until;  // "" when the answer has none
};

// The daemon and panel are parameters here because some fixtures share one pair across a suite and
// another starts a daemon for each test.
class CertRoutesBase : public ::testing::Test {
 protected:
  static Answer post(Daemon& daemon, const DevPanel& panel, const std::string& path,
                     const std::string& body) {
    auto r = request(daemon.port(), "POST", path, panel.token(), body);
    EXPECT_TRUE(r.has_value());
    // The check above does not stop the function, so this return keeps an absent response from
    // being dereferenced. The caller then compares against an empty body.
    if (!r) return {};
    // Failures are told in the body's status field: the tests that expect "failed" go through this
    // same check for 200.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    // The raw string needs its own delimiter because the pattern itself contains a closing
    // parenthesis followed by a quote. The static is initialised once even when several threads
    // post together.
    static const std::regex until(R"re("certificate_until":"([^"]*)")re");
    std::smatch m;
    Answer a{r->body, ""};
    if (std::regex_search(r->body, m, until)) {
      // The match points into r->body, so that string must stay unchanged until the pieces are
      // copied. A date such as 2031-01-02T03:04:05Z moves to until, and the body keeps "T" in its
      // place.
      a.until = m[1];
      a.body = std::string(m.prefix()) + R"("certificate_until":"T")" + std::string(m.suffix());
    }
    return a;
  }

  // Every recorded call and every instruction to the stand-ins is forgotten.
  static void clearRecord(const Daemon& daemon) {
    for (const auto& entry : std::filesystem::directory_iterator(daemon.recordDir())) {
      std::filesystem::remove(entry.path());
    }
  }
  // A record has one line for each call, with a tab after each argument: "restart sevlo" is stored
  // as "restart\tsevlo\t\n". After clearRecord(), "" therefore means that the program has not run.
  static std::string calls(const Daemon& daemon, const std::string& program) {
    return readText(daemon.recordDir() + "/" + program + ".calls");
  }

  // `until` is RFC 3339 in UTC, one calendar year after a moment within [before, after].
  static void expectOneYearAhead(const std::string& until, const Timestamp& before,
                                 const Timestamp& after) {
    EXPECT_TRUE(std::regex_match(until, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << until;
    auto t = parseRFC3339(until);
    ASSERT_TRUE(t) << until;
    // The lower bound allows one second of slack. Both bounds use calendar years and not 365 days,
    // since a year that takes in 29 February is a day longer.
    EXPECT_GE(t->seconds, addCalendarYears(before, 1).seconds - 1) << until;
    EXPECT_LE(t->seconds, addCalendarYears(after, 1).seconds) << until;
  }
};

// One panel and one daemon serve the whole suite, so they are static. Only the record folder is
// emptied between tests; certificates, site files and the log pile up, which is why tests use
// domain names of their own and search the log for their own text.
class CertRoutes : public CertRoutesBase {
 protected:
  static void SetUpTestSuite() {
    panel_ = new DevPanel();
    // Empty values remove the settings, so their defaults apply.
    daemon_ = new Daemon(*panel_, {{"CERTBOT_ACCOUNT_EMAIL", ""},
                                   {"CERTBOT_SEVLO_CONNECTOR_ARGS", ""},
                                   {"SEVLO_SERVICE_NAME", ""}});
    ASSERT_TRUE(daemon_->waitListening()) << daemon_->log();
  }
  static void TearDownTestSuite() {
    // The daemon was built with the panel, so it is deleted first.
    delete daemon_;
    delete panel_;
  }
  // Also drops stub instructions such as certbot.exit, which would otherwise make certbot fail in
  // the next test.
  void SetUp() override { clearRecord(*daemon_); }

  // Static, so the worker lambdas of the concurrency test can call it without capturing the
  // fixture.
  static Answer post(const std::string& path, const std::string& body) {
    return CertRoutesBase::post(*daemon_, *panel_, path, body);
  }
  static std::string calls(const std::string& program) {
    return CertRoutesBase::calls(*daemon_, program);
  }
  static std::string cert(const std::string& file) { return daemon_->certDir() + "/" + file; }

  static DevPanel* panel_;
  static Daemon* daemon_;
};
DevPanel* CertRoutes::panel_ = nullptr;
Daemon* CertRoutes::daemon_ = nullptr;

TEST_F(CertRoutes, ConfigureForcedSelfSigned) {
  // Taken on both sides of the request, so the unknown moment of issue lies between the two.
  const Timestamp before = nowUTC();
  // " Shop.TEST. " loses its spaces and final dot and becomes lower case. It then equals the first
  // entry of domains, and the duplicate is dropped: two names remain, and the first also names the
  // files.
  const Answer a = post("/v1/ssl/configure",
                        R"({"domain":" Shop.TEST. ","domains":["shop.test","api.shop.test"],)"
                        R"("force_self_signed":true})");
  const Timestamp after = nowUTC();
  EXPECT_EQ(
      a.body,
      "{\"data\":{\"certificate_until\":\"T\",\"ssl_managed_by\":\"self_signed\","
      "\"ssl_status\":\"self_signed\",\"warning\":\"self-signed certificate generated\"},"
      "\"error\":null,\"message\":\"SSL configured\",\"status\":\"success\",\"task_id\":\"\"}\n");
  expectOneYearAhead(a.until, before, after);

  EXPECT_EQ(readText(cert("shop.test.openssl.cnf")),
            "[req]\ndefault_bits = 2048\nprompt = no\ndistinguished_name = dn\n"
            "x509_extensions = v3_req\n[dn]\nCN = shop.test\n[v3_req]\n"
            "subjectAltName = @alt_names\n[alt_names]\nDNS.1 = shop.test\nDNS.2 = api.shop.test\n");
  // The three modes differ on purpose: only the owner may read the key, anyone may read the
  // certificate, and the configuration is open to the group.
  EXPECT_EQ(fileMode(cert("shop.test.openssl.cnf")), 0640u);
  EXPECT_EQ(fileMode(cert("shop.test.key")), 0600u);
  EXPECT_EQ(fileMode(cert("shop.test.crt")), 0644u);
  EXPECT_EQ(commandOutput("openssl x509 -noout -subject -ext subjectAltName -in " +
                          cert("shop.test.crt")),
            "subject=CN = shop.test\nX509v3 Subject Alternative Name: \n"
            "    DNS:shop.test, DNS:api.shop.test\n");
  // Deriving the public key from both files proves that they are a pair, which their presence
  // alone would not. The prefix check rules out two empty outputs comparing equal.
  const std::string certKey =
      commandOutput("openssl x509 -noout -pubkey -in " + cert("shop.test.crt"));
  EXPECT_TRUE(certKey.starts_with("-----BEGIN PUBLIC KEY-----")) << certKey;
  EXPECT_EQ(commandOutput("openssl pkey -pubout -in " + cert("shop.test.key")), certKey);

  EXPECT_EQ(calls("certbot"), "");
  // The body names no application: only a restart.
  EXPECT_EQ(calls("systemctl"), "restart\tsevlo\t\n");
}

TEST_F(CertRoutes, ConfigureThroughCertbot) {
  // "A.example" is lowered and goes first; "a.example" in domains is then a duplicate. Certbot
  // gets two -d pairs, a.example before b.example.
  const Answer a =
      post("/v1/ssl/configure", R"({"domain":"A.example","domains":["b.example","a.example"]})");
  EXPECT_EQ(
      a.body,
      "{\"data\":{\"ssl_managed_by\":\"lets_encrypt\",\"ssl_status\":\"lets_encrypt\"},"
      "\"error\":null,\"message\":\"SSL configured\",\"status\":\"success\",\"task_id\":\"\"}\n");
  // 1 + 3 plugin arguments + 5 + 2 x 2 domains.
  EXPECT_EQ(calls("certbot"),
            "certonly\t--authenticator\tsevlo\t--sevlo\t--email\tadmin@tamrel.invalid\t"
            "--agree-tos\t--no-eff-email\t--non-interactive\t-d\ta.example\t-d\tb.example\t\n");
  EXPECT_EQ(calls("systemctl"), "restart\tsevlo\t\n");
  // When certbot succeeds, no self-signed pair is made.
  EXPECT_FALSE(pathExists(cert("a.example.crt")));
}

TEST_F(CertRoutes, ConfigureFallsBackWhenCertbotFails) {
  // The stub prints what certbot.output holds and exits with the status in certbot.exit. Both must
  // be written after SetUp, which empties the folder.
  writeText(daemon_->recordDir() + "/certbot.output", "Challenge failed for fb.test\n");
  writeText(daemon_->recordDir() + "/certbot.exit", "1");
  const Answer a = post("/v1/ssl/configure", R"({"domain":"fb.test","include_www":true})");
  // A certbot failure still answers with success, and only the warning and the self_signed status
  // tell the panel. The certificate_until field is present here, unlike after a real issue.
  EXPECT_EQ(a.body, fallbackAnswer());
  EXPECT_FALSE(a.until.empty());
  const std::string log = daemon_->log();
  const auto output = log.find(" Challenge failed for fb.test\n");
  const auto line = log.find(
      " certbot Sevlo connector failed for fb.test,www.fb.test; falling "
      "back to self-signed certificate: exit status 1\n");
  ASSERT_NE(output, std::string::npos) << log;
  ASSERT_NE(line, std::string::npos) << log;
  // Certbot's own words must come before the line that sums up the failure, so the cause is read
  // first.
  EXPECT_LT(output, line);
  // include_www adds the www name right after the domain, for certbot here and for the self-signed
  // certificate below.
  EXPECT_NE(calls("certbot").find("\t-d\tfb.test\t-d\twww.fb.test\t\n"), std::string::npos);
  EXPECT_EQ(commandOutput("openssl x509 -noout -ext subjectAltName -in " + cert("fb.test.crt")),
            "X509v3 Subject Alternative Name: \n    DNS:fb.test, DNS:www.fb.test\n");
  EXPECT_EQ(calls("systemctl"), "restart\tsevlo\t\n");
}

// certbot prints what the certificate authority says: it reaches the log escaped, and a line
// shaped like an entry stays inside certbot's entry.
TEST_F(CertRoutes, CertbotOutputCannotDriveATerminalOrForgeAnEntry) {
  const std::string forged = "1999/01/02 03:04:05 ingress active node API stopped";
  // The text mixes colour codes, a carriage return, a window title sequence and a line that begins
  // like a log entry with a time stamp.
  writeText(daemon_->recordDir() + "/certbot.output",
            "\x1b[31mChallenge failed\x1b[0m\r\n" + forged + "\n\tdetail\x1b]0;title\x07\n");
  writeText(daemon_->recordDir() + "/certbot.exit", "1");
  EXPECT_EQ(post("/v1/ssl/configure", R"({"domain":"esc.test"})").body, fallbackAnswer());
  const std::string log = daemon_->log();
  // Escape, carriage return and bell come out as visible text. The newline stays, but each
  // following line is indented by two spaces, and the tab is kept. The forged line therefore
  // cannot begin at the left margin.
  EXPECT_NE(log.find(" \\x1b[31mChallenge failed\\x1b[0m\\r\n  " + forged +
                     "\n  \tdetail\\x1b]0;title\\x07\n"),
            std::string::npos)
      << log;
  // Looks at the whole log of the shared daemon and not only at this entry, so a raw control byte
  // logged by an earlier test fails here too.
  EXPECT_EQ(log.find_first_of("\x1b\r\x07"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
}

TEST_F(CertRoutes, ConfigureWithACompleteBodyServesTheSiteOverHttps) {
  // app_id, domain, compute_private_ip and local_port together are enough to write a site file,
  // which is named after app_id.
  const Answer a = post("/v1/ssl/configure",
                        R"({"app_id":"shop","domain":"site.test","compute_private_ip":"10.0.0.5",)"
                        R"("local_port":8080,"force_self_signed":true})");
  EXPECT_EQ(
      a.body,
      "{\"data\":{\"certificate_until\":\"T\",\"ssl_managed_by\":\"self_signed\","
      "\"ssl_status\":\"self_signed\",\"warning\":\"self-signed certificate generated\"},"
      "\"error\":null,\"message\":\"SSL configured\",\"status\":\"success\",\"task_id\":\"\"}\n");
  const std::string site = readText(daemon_->configDir() + "/shop.conf");
  EXPECT_NE(site.find("    return 301 https://$host$request_uri;\n"), std::string::npos) << site;
  EXPECT_NE(site.find("  listen 443 ssl http2;\n  server_name site.test;\n  ssl_certificate " +
                      cert("site.test.crt") + ";\n  ssl_certificate_key " + cert("site.test.key") +
                      ";\n"),
            std::string::npos)
      << site;
  EXPECT_NE(site.find("    proxy_pass http://10.0.0.5:8080;\n"), std::string::npos) << site;
  EXPECT_EQ(fileMode(daemon_->configDir() + "/shop.conf"), 0640u);
  EXPECT_EQ(calls("systemctl"), "restart\tsevlo\t\n");

  // Without compute_private_ip the certificate is made and the site file left as it was.
  clearRecord(*daemon_);
  // Known text in place of the rendered file makes a rewrite visible, even one that would render
  // the same site again.
  writeText(daemon_->configDir() + "/shop.conf", "as before\n", 0640);
  const Answer partial =
      post("/v1/ssl/configure", R"({"app_id":"shop","domain":"site.test","local_port":8080,)"
                                R"("force_self_signed":true})");
  EXPECT_NE(partial.body.find("\"message\":\"SSL configured\",\"status\":\"success\""),
            std::string::npos)
      << partial.body;
  EXPECT_EQ(readText(daemon_->configDir() + "/shop.conf"), "as before\n");
  EXPECT_EQ(calls("systemctl"), "restart\tsevlo\t\n");
}

TEST_F(CertRoutes, ConfigureWithoutDomainTouchesNothing) {
  // An empty body and one that is not JSON are answered like a body with no domain. " . " counts
  // as none too, since nothing is left once the spaces and the dot are gone.
  for (const std::string body : {"", "{}", "not json", R"({"app_id":"x","domain":" . "})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post("/v1/ssl/configure", body).body,
              "{\"data\":null,\"error\":{\"message\":\"SSL configure requires at least one "
              "domain\"},\"message\":\"SSL configure requires at least one domain\","
              "\"status\":\"failed\",\"task_id\":\"\"}\n");
  }
  EXPECT_EQ(calls("certbot"), "");
  EXPECT_EQ(calls("systemctl"), "");
}

TEST_F(CertRoutes, RenewSelfSigned) {
  // Unlike configure, this route puts a code in the error object and gives the text only as the
  // message.
  EXPECT_EQ(post("/v1/ssl/renew-self-signed", "").body,
            "{\"data\":null,\"error\":{\"code\":\"missing_domain\"},\"message\":\"self-signed "
            "renewal requires at least one domain\",\"status\":\"failed\",\"task_id\":\"\"}\n");
  EXPECT_EQ(calls("systemctl"), "");

  const Timestamp before = nowUTC();
  // Only domain, domains and include_www are read; force_self_signed plays no part here.
  const Answer a = post("/v1/ssl/renew-self-signed",
                        R"({"domains":["renew.test"],"include_www":true,"domain":"renew.test",)"
                        R"("force_self_signed":false,"app_id":"r","compute_private_ip":"10.0.0.1",)"
                        R"("local_port":80})");
  const Timestamp after = nowUTC();
  EXPECT_EQ(a.body,
            "{\"data\":{\"certificate_until\":\"T\",\"ssl_managed_by\":\"self_signed\","
            "\"valid_days\":365},\"error\":null,\"message\":\"self-signed certificate "
            "regenerated\",\"status\":\"success\",\"task_id\":\"\"}\n");
  expectOneYearAhead(a.until, before, after);
  EXPECT_EQ(commandOutput("openssl x509 -noout -subject -ext subjectAltName -in " +
                          cert("renew.test.crt")),
            "subject=CN = renew.test\nX509v3 Subject Alternative Name: \n"
            "    DNS:renew.test, DNS:www.renew.test\n");
  EXPECT_EQ(calls("certbot"), "");
  EXPECT_EQ(calls("systemctl"), "restart\tsevlo\t\n");
  // A restart only: no site file is written.
  EXPECT_FALSE(pathExists(daemon_->configDir() + "/r.conf"));
}

TEST_F(CertRoutes, RemoveLetsEncrypt) {
  const std::string removed =
      "\"error\":null,\"message\":\"Let's Encrypt renewal config removed and self-signed "
      "fallback enabled\",\"status\":\"success\",\"task_id\":\"\"}\n";
  // With no domain there is nothing to generate, so data has no certificate_until. The route still
  // restarts the service and reports success.
  EXPECT_EQ(post("/v1/ssl/remove-letsencrypt", "").body,
            "{\"data\":{\"ssl_managed_by\":\"self_signed\"}," + removed);
  EXPECT_EQ(calls("systemctl"), "restart\tsevlo\t\n");

  clearRecord(*daemon_);
  const Answer a = post("/v1/ssl/remove-letsencrypt", R"({"domain":"rm.test"})");
  EXPECT_EQ(a.body, "{\"data\":{\"certificate_until\":\"T\",\"ssl_managed_by\":\"self_signed\"}," +
                        removed);
  EXPECT_FALSE(a.until.empty());
  // With a domain, the self-signed pair is made before the answer, so the site has something to
  // serve.
  EXPECT_TRUE(pathExists(cert("rm.test.crt")));
  EXPECT_EQ(calls("certbot"), "");
  EXPECT_EQ(calls("systemctl"), "restart\tsevlo\t\n");
}

TEST_F(CertRoutes, FailedRestartStillSendsTheData) {
  // Stays in place until the next clearRecord(), so the restart fails in each case below.
  writeText(daemon_->recordDir() + "/systemctl.exit", "1");
  // The same ending for all routes: the error and status report the restart, while data still
  // describes the certificate work already done.
  const std::string tail =
      "\"error\":{\"message\":\"systemctl restart sevlo failed: exit status 1\"},"
      "\"message\":\"systemctl restart sevlo failed: exit status 1\",\"status\":\"failed\","
      "\"task_id\":\"\"}\n";
  struct Case {
    std::string path;
    std::string body;
    std::string data;
  };
  const Case cases[] = {
      {"/v1/ssl/configure", R"({"domain":"rs.test","force_self_signed":true})",
       R"({"certificate_until":"T","ssl_managed_by":"self_signed","ssl_status":"self_signed",)"
       R"("warning":"self-signed certificate generated"})"},
      {"/v1/ssl/configure", R"({"domain":"rs.test"})",
       R"({"ssl_managed_by":"lets_encrypt","ssl_status":"lets_encrypt"})"},
      {"/v1/ssl/renew-self-signed", R"({"domain":"rs.test"})",
       R"({"certificate_until":"T","ssl_managed_by":"self_signed","valid_days":365})"},
      {"/v1/ssl/remove-letsencrypt", R"({"domain":"rs.test"})",
       R"({"certificate_until":"T","ssl_managed_by":"self_signed"})"},
      {"/v1/ssl/remove-letsencrypt", "", R"({"ssl_managed_by":"self_signed"})"},
  };
  for (const Case& c : cases) {
    // The body is part of the trace because paths repeat: the two remove-letsencrypt cases differ
    // only in their body.
    SCOPED_TRACE(c.path + " " + c.body);
    EXPECT_EQ(post(c.path, c.body).body, "{\"data\":" + c.data + "," + tail);
  }
  // Five cases must leave five restart lines, so each request restarts once and a failed restart
  // is not tried again.
  std::string restarts;
  for (std::size_t i = 0; i < std::size(cases); ++i) restarts += "restart\tsevlo\t\n";
  EXPECT_EQ(calls("systemctl"), restarts);
}

// certbot runs one at a time: the others wait their turn off the I/O threads.
TEST_F(CertRoutes, ConcurrentLongCertbotRunsDoNotDelayOtherRequests) {
  // Holds a certbot run for three seconds. The poll, the health request and the checks on the
  // pending futures must all fit into that time.
  writeText(daemon_->recordDir() + "/certbot.sleep", "3");
  // At least as many slow requests as the daemon has I/O threads.
  const unsigned slow = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::future<std::string>> configures;
  for (unsigned i = 0; i < slow; ++i) {
    // The async policy is needed: a deferred task would send its request only at get(), and
    // nothing would be running when health is asked for.
    configures.push_back(std::async(std::launch::async, [i] {
      return post("/v1/ssl/configure", R"({"domain":"slow)" + std::to_string(i) + R"(.test"})")
          .body;
    }));
  }
  // Wait until the first certbot runs, then ask for health while it runs and the rest wait.
  const auto started = [] {
    // One line for each certbot call, so the number of newlines is the number of runs begun.
    return static_cast<unsigned>(std::ranges::count(calls("certbot"), '\n'));
  };
  // Polls for up to 1000 x 10 ms, about ten seconds, and stops as soon as the first run is
  // recorded.
  for (int i = 0; i < 1000 && started() < 1; ++i) std::this_thread::sleep_for(10ms);
  // Exactly one: a second run beside the sleeping one would have added its own line.
  ASSERT_EQ(started(), 1u);
  auto health = request(daemon_->port(), "GET", "/v1/health", panel_->token());
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  for (auto& configure : configures) {
    // A zero wait only asks for the state. All configures still being pending proves that health
    // was answered while certbot was busy and not after it.
    EXPECT_EQ(configure.wait_for(0s), std::future_status::timeout);
  }
  // The runs after the first need not be slow.
  std::filesystem::remove(daemon_->recordDir() + "/certbot.sleep");
  for (auto& configure : configures) {
    EXPECT_NE(configure.get().find("\"message\":\"SSL configured\""), std::string::npos);
  }
  // By now each get() has returned, so each request had a certbot run of its own and none was
  // merged with another.
  EXPECT_EQ(started(), slow);
}

// A certbot stand-in that keeps certbot's host-wide lock, under a configuration directory of
// the test's own, and a lock on it held by another process.
class CertbotLockHeldElsewhere : public CertRoutesBase {
 protected:
  void SetUp() override {
    std::filesystem::create_symlink(std::string(INGRESS_STUBS_DIR) + "/locking-certbot",
                                    bin_ / "certbot");
    // The lock holder creates the lock file but not its folder, so the folder must exist
    // beforehand.
    std::filesystem::create_directories(configDir_);
  }
  void start(const std::string& lockWaitSeconds) {
    daemon_ = std::make_unique<Daemon>(
        panel_, Env{{"PATH", bin_.path() + ":" + INGRESS_STUBS_DIR + ":" + std::getenv("PATH")},
                    {"CERTBOT_SEVLO_CONNECTOR_ARGS", "--standalone --config-dir " + configDir_},
                    {"CERTBOT_LOCK_WAIT_SECONDS", lockWaitSeconds},
                    {"SEVLO_SERVICE_NAME", ""}});
    ASSERT_TRUE(daemon_->waitListening()) << daemon_->log();
  }
  // Waits (generously) until the daemon's log holds `text`.
  bool logShows(const std::string& text) {
    // At most 3000 x 10 ms, about thirty seconds, but it returns at the first sight of the text.
    for (int i = 0; i < 3000; ++i) {
      if (daemon_->log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // A process of the test's own holding an exclusive lockf on a file until released.
  class LockHolder {
   public:
    explicit LockHolder(const std::string& path) {
      int ready[2];
      int hold[2];
      // On failure held_ stays false and release_ stays -1, so held() tells the test and release()
      // does nothing. O_CLOEXEC keeps the pipe ends out of programs started later; an inherited
      // write end of hold would keep the child alive.
      if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
      pid_ = fork();
      // The child must close its own copy of the write end of hold, or its read below would never
      // see the end of the pipe.
      if (pid_ == 0) {
        // Only async-signal-safe calls: the test process has threads.
        close(hold[1]);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        // F_LOCK waits until the lock is free. Length 0 from the start of the file covers all of
        // it, however long it grows.
        char c = fd >= 0 && lockf(fd, F_LOCK, 0) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        // Nothing is ever written to this pipe. read() returns 0 once the parent closes its end or
        // dies, so the lock cannot outlive the test process.
        while (read(hold[0], &c, 1) > 0) {
        }
        // Leaves without running exit handlers or flushing buffers copied from the test process.
        _exit(0);
      }
      // With the parent's write end closed, a child that dies before reporting ends the read below
      // instead of blocking it.
      close(ready[1]);
      close(hold[0]);
      char c = 'n';
      // Blocks until the child has answered, so the lock is already held, or known not to be, when
      // the constructor returns.
      held_ = read(ready[0], &c, 1) == 1 && c == 'y';
      close(ready[0]);
      release_ = hold[1];
    }
    ~LockHolder() { release(); }
    bool held() const { return held_; }
    // Ends the process, and so its lock.
    void release() {
      // Makes a second call harmless: a test may release early, and the destructor calls this
      // again.
      if (release_ < 0) return;
      close(release_);
      release_ = -1;
      // Closing must come first, since the child ends only then. Waiting for it means that the
      // lock is free when release() returns.
      waitpid(pid_, nullptr, 0);
    }

   private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
  };

  DevPanel panel_;
  TempDir bin_;
  TempDir letsencrypt_;
  // Built from letsencrypt_, so it must be declared after it. daemon_ comes last and is destroyed
  // first, while the folders and the panel still exist.
  std::string configDir_ = letsencrypt_ / "config";
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(CertbotLockHeldElsewhere, WaitsThenSucceedsOnceTheLockIsReleased) {
  start("60");
  LockHolder holder(configDir_ + "/.certbot.lock");
  // Without this check, a lock that was not taken would let certbot succeed at once and the test
  // would no longer cover waiting.
  ASSERT_TRUE(holder.held());
  // The request does not return while the lock is held, so it runs in a thread of its own and
  // leaves this one free to release the lock.
  auto answer = std::async(std::launch::async, [this] {
    return post(*daemon_, panel_, "/v1/ssl/configure", R"({"domain":"wait.test"})").body;
  });
  // Released only after this line appears, so one refusal is certain to have happened.
  ASSERT_TRUE(
      logShows(" certbot: another certbot instance holds its lock; trying again in 5 s "
               "(waited 0 s of at most 60 s)\n"))
      << daemon_->log();
  holder.release();
  EXPECT_EQ(answer.get(),
            "{\"data\":{\"ssl_managed_by\":\"lets_encrypt\",\"ssl_status\":"
            "\"lets_encrypt\"},\"error\":null,\"message\":\"SSL configured\",\"status\":"
            "\"success\",\"task_id\":\"\"}\n");
  // One refusal: the lock is let go during the five second pause, and the second try gets through.
  EXPECT_EQ(readText(daemon_->recordDir() + "/certbot.refused"), "refused\n");
  EXPECT_NE(calls(*daemon_, "certbot").find("\t-d\twait.test\t\n"), std::string::npos);
  EXPECT_EQ(daemon_->log().find("falling back"), std::string::npos) << daemon_->log();
}

TEST_F(CertbotLockHeldElsewhere, ALockNeverReleasedEndsInTheFallbackAfterTheBound) {
  // The pause is cut to what is left of the bound: 5 s with 60 s to go, but 1 s here. One try
  // before it and one after make the two refusals expected below.
  start("1");
  LockHolder holder(configDir_ + "/.certbot.lock");
  ASSERT_TRUE(holder.held());
  const Answer a = post(*daemon_, panel_, "/v1/ssl/configure", R"({"domain":"held.test"})");
  // The same answer as for any certbot failure.
  EXPECT_EQ(a.body, fallbackAnswer());
  const std::string log = daemon_->log();
  const std::string wait =
      " certbot: another certbot instance holds its lock; trying again in 1 s (waited 0 s of at "
      "most 1 s)\n";
  // The reason names the bound that was used up, then certbot's own exit status.
  const std::string fallback =
      " certbot Sevlo connector failed for held.test; falling back to self-signed certificate: "
      "another certbot instance held its lock through 1 s of waiting: exit status 1\n";
  ASSERT_NE(log.find(wait), std::string::npos) << log;
  ASSERT_NE(log.find(fallback), std::string::npos) << log;
  EXPECT_LT(log.find(wait), log.find(fallback));
  EXPECT_EQ(readText(daemon_->recordDir() + "/certbot.refused"), "refused\nrefused\n");
  // A refused run adds to certbot.refused only, so an empty call record means that certbot never
  // got past the lock.
  EXPECT_EQ(calls(*daemon_, "certbot"), "");
  EXPECT_EQ(calls(*daemon_, "systemctl"), "restart\tsevlo\t\n");
}

TEST_F(CertRoutes, RenewalReplacesLinksAtTheThreeNamesWithoutWritingThrough) {
  // Files of root's elsewhere, and links to them at the certificate's three names.
  TempDir elsewhere;
  // The folder may not exist yet when this test runs alone, and the links need it.
  std::filesystem::create_directories(daemon_->certDir());
  const std::vector<std::string> names = {"link.test.crt", "link.test.key",
                                          "link.test.openssl.cnf"};
  for (const std::string& name : names) {
    // The text differs for each file, and mode 0640 differs from the 0600 and 0644 that the key
    // and certificate get, so changing either of those through its link would show as well.
    writeText(elsewhere / name, "target of " + name, 0640);
    std::filesystem::create_symlink(elsewhere / name, cert(name));
  }
  EXPECT_NE(post("/v1/ssl/renew-self-signed", R"({"domain":"link.test"})")
                .body.find("\"message\":\"self-signed certificate regenerated\""),
            std::string::npos);
  // The old targets keep their text and mode, and the names themselves are no longer links: the
  // new files took the links' place.
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readText(elsewhere / name), "target of " + name);
    EXPECT_EQ(fileMode(elsewhere / name), 0640u);
    EXPECT_FALSE(std::filesystem::is_symlink(cert(name)));
  }
  EXPECT_EQ(fileMode(cert("link.test.openssl.cnf")), 0640u);
  EXPECT_EQ(fileMode(cert("link.test.key")), 0600u);
  EXPECT_EQ(fileMode(cert("link.test.crt")), 0644u);
  const std::string certKey =
      commandOutput("openssl x509 -noout -pubkey -in " + cert("link.test.crt"));
  EXPECT_TRUE(certKey.starts_with("-----BEGIN PUBLIC KEY-----")) << certKey;
  EXPECT_EQ(commandOutput("openssl pkey -pubout -in " + cert("link.test.key")), certKey);
  // openssl's private folder is gone again.
  for (const auto& entry : std::filesystem::directory_iterator(daemon_->certDir())) {
    EXPECT_FALSE(entry.is_directory()) << entry.path();
  }
}

TEST_F(CertRoutes, NamesThatCouldNotBeDNSNamesReachNeitherCertbotNorOpenssl) {
  writeText(daemon_->recordDir() + "/certbot.exit", "1");
  // "*" alone, the empty label in a..b.test, the leading hyphen of -x.test and the star inside
  // a*b.test are all dropped. Dns.test is lowered and *.dns.test is kept as a wildcard. No www
  // name is expected, as the domain field itself was dropped.
  const Answer a =
      post("/v1/ssl/configure", R"({"domain":"*","domains":["a..b.test","Dns.test","-x.test",)"
                                R"("*.dns.test","a*b.test"],"include_www":true})");
  EXPECT_NE(a.body.find("\"status\":\"success\""), std::string::npos) << a.body;
  // The newline after the last name proves that nothing follows it. Certbot is set to fail, so the
  // same list can also be checked in the self-signed certificate below.
  EXPECT_NE(calls("certbot").find("\t-d\tdns.test\t-d\t*.dns.test\t\n"), std::string::npos)
      << calls("certbot");
  EXPECT_EQ(commandOutput("openssl x509 -noout -ext subjectAltName -in " + cert("dns.test.crt")),
            "X509v3 Subject Alternative Name: \n    DNS:dns.test, DNS:*.dns.test\n");

  clearRecord(*daemon_);
  // With all names dropped, the request is answered as if it had named none.
  EXPECT_EQ(post("/v1/ssl/configure", R"({"domain":"-only.test","domains":["*"]})").body,
            "{\"data\":null,\"error\":{\"message\":\"SSL configure requires at least one "
            "domain\"},\"message\":\"SSL configure requires at least one domain\","
            "\"status\":\"failed\",\"task_id\":\"\"}\n");
  EXPECT_EQ(calls("certbot"), "");
}

// A DNS name may be 253 bytes, a common name only 64: such a first name still gets its
// certificate, named by its labels, with every name as an alternative name.
TEST_F(CertRoutes, AFirstNameTooLongForACommonNameStillGetsACertificate) {
  // 63 + 1 + 31 + 5 = 100 bytes, with a first label of 63, the longest that DNS allows.
  const std::string first = std::string(63, 'l') + "." + std::string(31, 'm') + ".test";
  ASSERT_EQ(first.size(), 100u);
  // The labels become DC parts from right to left: for l.m.test the subject reads test, m, l.
  const std::string subject =
      "subject=DC = test, DC = " + std::string(31, 'm') + ", DC = " + std::string(63, 'l') + "\n";
  const std::string alt = "X509v3 Subject Alternative Name: \n    DNS:" + first;
  const std::string inspect = "openssl x509 -noout -subject -ext subjectAltName -in ";

  const Answer renewed =
      post("/v1/ssl/renew-self-signed", R"({"domain":")" + first + R"(","domains":["s.test"]})");
  EXPECT_NE(renewed.body.find("\"message\":\"self-signed certificate regenerated\""),
            std::string::npos)
      << renewed.body << daemon_->log();
  EXPECT_EQ(commandOutput(inspect + cert(first + ".crt")), subject + alt + ", DNS:s.test\n");
  EXPECT_TRUE(pathExists(cert(first + ".key")));
  EXPECT_TRUE(pathExists(cert(first + ".openssl.cnf")));

  // The fallback after certbot failed, with the www name (104 bytes) too.
  clearRecord(*daemon_);
  // Certbot must fail here so that configure reaches the same generator by way of the fallback.
  writeText(daemon_->recordDir() + "/certbot.exit", "1");
  EXPECT_EQ(post("/v1/ssl/configure", R"({"domain":")" + first + R"(","include_www":true})").body,
            fallbackAnswer());
  EXPECT_EQ(commandOutput(inspect + cert(first + ".crt")),
            subject + alt + ", DNS:www." + first + "\n");
}

// A first name of 253 bytes would name files of up to 265 bytes: they get a shortened name, the
// same for the generator that writes them and the renderer that serves them.
TEST_F(CertRoutes, AFirstNameTooLongForAFileNameGetsAShortenedOne) {
  // Three labels of 63, three dots, one label of 56 and ".test" make 189 + 3 + 56 + 5 = 253 bytes.
  // With ".openssl.cnf" that would be 265, above the usual limit of 255 for a file name.
  const std::string first = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                            std::string(63, 'c') + "." + std::string(56, 'd') + ".test";
  ASSERT_EQ(first.size(), 253u);
  // The paths come from the shared naming function and are not spelled out. The test then checks
  // that the files exist there and that the site file names the same two.
  const SelfSignedFiles files = selfSignedFiles(daemon_->certDir(), first);
  const std::string body = R"({"app_id":"long","domain":")" + first +
                           R"(","compute_private_ip":"10.0.0.9","local_port":8080,)"
                           R"("force_self_signed":true})";
  const Answer a = post("/v1/ssl/configure", body);
  EXPECT_NE(a.body.find("\"message\":\"SSL configured\""), std::string::npos)
      << a.body << daemon_->log();
  EXPECT_TRUE(pathExists(files.config));
  EXPECT_EQ(fileMode(files.key), 0600u);
  EXPECT_EQ(commandOutput("openssl x509 -noout -ext subjectAltName -in " + files.cert),
            "X509v3 Subject Alternative Name: \n    DNS:" + first + "\n");
  const std::string site = readText(daemon_->configDir() + "/long.conf");
  EXPECT_NE(site.find("ssl_certificate " + files.cert + ";"), std::string::npos) << site;
  EXPECT_NE(site.find("ssl_certificate_key " + files.key + ";"), std::string::npos) << site;
}

// A daemon whose openssl always fails (a stand-in first on its search path).
class CertRoutesWithoutOpenssl : public CertRoutesBase {
 protected:
  static void SetUpTestSuite() {
    bin_ = new TempDir();
    std::filesystem::create_symlink(std::string(INGRESS_STUBS_DIR) + "/stub",
                                    bin_->path() + "/openssl");
    panel_ = new DevPanel();
    // bin_ supplies openssl and the stubs folder supplies certbot and systemctl; the rest is found
    // on the host's own path.
    daemon_ = new Daemon(
        *panel_, {{"PATH", bin_->path() + ":" + INGRESS_STUBS_DIR + ":" + std::getenv("PATH")},
                  {"SEVLO_SERVICE_NAME", ""}});
    ASSERT_TRUE(daemon_->waitListening()) << daemon_->log();
  }
  static void TearDownTestSuite() {
    // The daemon goes before the folder that its PATH points into.
    delete daemon_;
    delete panel_;
    delete bin_;
  }
  void SetUp() override {
    clearRecord(*daemon_);
    // Must follow clearRecord(), which would delete the instruction again and let the stub
    // succeed.
    writeText(daemon_->recordDir() + "/openssl.exit", "1");
  }
  static Answer post(const std::string& path, const std::string& body) {
    return CertRoutesBase::post(*daemon_, *panel_, path, body);
  }
  static std::string calls(const std::string& program) {
    return CertRoutesBase::calls(*daemon_, program);
  }

  static TempDir* bin_;
  static DevPanel* panel_;
  static Daemon* daemon_;
};
TempDir* CertRoutesWithoutOpenssl::bin_ = nullptr;
DevPanel* CertRoutesWithoutOpenssl::panel_ = nullptr;
Daemon* CertRoutesWithoutOpenssl::daemon_ = nullptr;

TEST_F(CertRoutesWithoutOpenssl, CertbotAndFallbackBothFail) {
  writeText(daemon_->recordDir() + "/certbot.exit", "1");
  // Both causes are joined in one message, certbot's first. Data is null because there is no
  // certificate to describe.
  const std::string message =
      "certbot Sevlo connector failed: exit status 1; self-signed fallback failed: generate "
      "self-signed certificate failed: exit status 1";
  EXPECT_EQ(post("/v1/ssl/configure", R"({"domain":"both.test","domains":["b2.test"]})").body,
            "{\"data\":null,\"error\":{\"message\":\"" + message + "\"},\"message\":\"" + message +
                "\",\"status\":\"failed\",\"task_id\":\"\"}\n");
  EXPECT_NE(daemon_->log().find(" certbot Sevlo connector failed for both.test,b2.test; falling "
                                "back to self-signed certificate: exit status 1\n"),
            std::string::npos);
  const std::string dir = daemon_->certDir();
  // Key and certificate are asked for in a private folder, which a failed run removes.
  const std::string work = dir + "/.tamrel-openssl-XXXXXX";
  // The folder's random part, exactly 20 letters or digits, is masked so that the rest of the
  // command can be compared as it stands.
  EXPECT_EQ(std::regex_replace(calls("openssl"), std::regex(R"(\.tamrel-openssl-[A-Za-z0-9]{20})"),
                               ".tamrel-openssl-XXXXXX"),
            "req\t-x509\t-nodes\t-newkey\trsa:2048\t-days\t365\t-keyout\t" + work +
                "/both.test.key\t-out\t" + work + "/both.test.crt\t-config\t" + dir +
                "/both.test.openssl.cnf\t\n");
  // The configuration is written outside the private folder and stays after the failure. The whole
  // shared folder is checked, so this relies on no earlier test having left files for another
  // domain.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename(), "both.test.openssl.cnf");
  }
  // With no new certificate there is nothing to load, so the service is left running as it was.
  EXPECT_EQ(calls("systemctl"), "");
}

TEST_F(CertRoutesWithoutOpenssl, ForcedAndRenewReportTheGeneratorError) {
  const std::string message = "generate self-signed certificate failed: exit status 1";
  const std::string failed = "{\"data\":null,\"error\":{\"message\":\"" + message +
                             "\"},\"message\":\"" + message +
                             "\",\"status\":\"failed\",\"task_id\":\"\"}\n";
  // Forced configure and renewal report the generator's error alone, with no certbot part, since
  // neither runs certbot.
  EXPECT_EQ(post("/v1/ssl/configure", R"({"domain":"g.test","force_self_signed":true})").body,
            failed);
  EXPECT_EQ(post("/v1/ssl/renew-self-signed", R"({"domain":"g.test"})").body, failed);
  EXPECT_EQ(calls("certbot"), "");
  EXPECT_EQ(calls("systemctl"), "");
}

TEST_F(CertRoutesWithoutOpenssl, RemoveLetsEncryptDropsTheGeneratorError) {
  // The answer is still a success, and the only trace of the failed generation is that
  // certificate_until is absent.
  EXPECT_EQ(post("/v1/ssl/remove-letsencrypt", R"({"domain":"g.test"})").body,
            "{\"data\":{\"ssl_managed_by\":\"self_signed\"},\"error\":null,\"message\":\"Let's "
            "Encrypt renewal config removed and self-signed fallback enabled\",\"status\":"
            "\"success\",\"task_id\":\"\"}\n");
  // Shows that generation was really tried and its error dropped, not that the step was skipped.
  EXPECT_NE(calls("openssl"), "");
  EXPECT_EQ(calls("systemctl"), "restart\tsevlo\t\n");
}

}  // namespace
}  // namespace ingress::test
