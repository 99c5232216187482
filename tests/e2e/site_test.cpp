// The two site routes as the panel meets them: the files written and removed, the web-server
// restarts (through the systemctl stub) and every answer, byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/answers.h"
#include "support/e2e.h"

namespace ingress::test {
namespace {

// app "shop": example.com first, shop.example.com second, repeats in other spellings, and a
// www request the site file must not follow.
const std::string kShopPayload =
    R"({"app_id":"shop","deployment_id":"dep-1","domain":"","domains":["Example.com.",)"
    R"("shop.example.com","EXAMPLE.com"],"compute_private_ip":" 10.0.0.7 ","local_port":3000,)"
    R"("include_www":true})";

std::string fixture(const std::string& name) {
  return readText(std::string(INGRESS_FIXTURES_DIR) + "/" + name);
}
std::string tlsFixture(const std::string& cert, const std::string& key) {
  std::string text = fixture("site_tls.conf");
  text.replace(text.find("@CERT@"), 6, cert);
  text.replace(text.find("@KEY@"), 5, key);
  return text;
}

class SiteRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { panel_ = new DevPanel(); }
  static void TearDownTestSuite() { delete panel_; }

  // A daemon of the test's own, so files and restart records start empty.
  void start(const Env& env = {}) {
    daemon_ = std::make_unique<Daemon>(*panel_, env);
    ASSERT_TRUE(daemon_->waitListening()) << daemon_->log();
  }
  std::string call(const std::string& path, const std::string& body) {
    auto r = request(daemon_->port(), "POST", path, panel_->token(), body);
    EXPECT_TRUE(r.has_value());
    if (!r) return "";
    EXPECT_EQ(r->status, 200);
    return r->body;
  }
  std::string restarts() const {
    const std::string path = daemon_->recordDir() + "/systemctl.calls";
    return pathExists(path) ? readText(path) : "";
  }
  std::string site(const std::string& name) const { return daemon_->configDir() + "/" + name; }

  static DevPanel* panel_;
  std::unique_ptr<Daemon> daemon_;
};
DevPanel* SiteRoutes::panel_ = nullptr;

TEST_F(SiteRoutes, ConfigureWritesTheSiteAndRestarts) {
  start();
  const std::string file = site("shop.conf");
  const std::string certs = daemon_->certDir();

  EXPECT_EQ(call("/v1/ingress/configure", kShopPayload), kConfigured);
  EXPECT_EQ(readText(file), fixture("site_plain.conf"));
  EXPECT_EQ(fileMode(file), 0640u);
  EXPECT_EQ(fileMode(daemon_->configDir()), 0750u);
  EXPECT_EQ(fileMode(daemon_->state() / "sevlo"), 0750u);
  EXPECT_EQ(restarts(), "restart\tsevlo\t\n");

  // With a complete self-signed pair the site serves HTTPS; without it, plain HTTP again,
  // and the shorter text leaves nothing of the longer one behind.
  writeText(certs + "/example.com.crt", "cert");
  writeText(certs + "/example.com.key", "key");
  EXPECT_EQ(call("/v1/ingress/configure", kShopPayload), kConfigured);
  EXPECT_EQ(readText(file), tlsFixture(certs + "/example.com.crt", certs + "/example.com.key"));
  std::filesystem::remove(certs + "/example.com.crt");
  EXPECT_EQ(call("/v1/ingress/configure", kShopPayload), kConfigured);
  EXPECT_EQ(readText(file), fixture("site_plain.conf"));
  EXPECT_EQ(fileMode(file), 0640u);

  // The identifier as received: blanks stay, slashes become "_".
  std::string odd = kShopPayload;
  odd.replace(odd.find("\"shop\""), 6, R"(" a/b ")");
  EXPECT_EQ(call("/v1/ingress/configure", odd), kConfigured);
  EXPECT_EQ(readText(site(" a_b .conf")), fixture("site_plain.conf"));
  EXPECT_EQ(restarts(), std::string("restart\tsevlo\t\n") + "restart\tsevlo\t\n" +
                            "restart\tsevlo\t\n" + "restart\tsevlo\t\n");
}

// Restarts never go past SEVLO_RESTART_BURST per SEVLO_RESTART_INTERVAL: a configure that
// would waits, keeping its connection, and says so in the log.
TEST_F(SiteRoutes, RestartsKeepWithinTheWindow) {
  start({{"SEVLO_RESTART_BURST", "1"}, {"SEVLO_RESTART_INTERVAL", "1"}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("/v1/ingress/configure", kShopPayload), kConfigured);
  EXPECT_EQ(restarts(), "restart\tsevlo\t\nrestart\tsevlo\t\nrestart\tsevlo\t\n");
  const std::string log = daemon_->log();
  std::size_t waits = 0;
  for (std::size_t at = 0; (at = log.find(" systemctl restart sevlo waits ", at)) != log.npos;
       ++at) {
    ++waits;
  }
  EXPECT_EQ(waits, 2u) << log;
  EXPECT_NE(log.find(" s: 1 restart began in the last 1 s, as many as SEVLO_RESTART_BURST "
                     "allows per SEVLO_RESTART_INTERVAL (the service manager's start limit)\n"),
            std::string::npos)
      << log;
}

// With a config test set, every change is tested before the restart; one it refuses is
// answered "failed", undone, and restarts nothing.
TEST_F(SiteRoutes, AConfigTestGuardsEveryChange) {
  start({{"SEVLO_CONFIG_TEST_COMMAND", " sevlo-config-test -t\t --all "}});
  const std::string tests = daemon_->recordDir() + "/sevlo-config-test.calls";
  const std::string file = site("shop.conf");
  EXPECT_EQ(call("/v1/ingress/configure", kShopPayload), kConfigured);
  EXPECT_EQ(readText(tests), "-t\t--all\t\n");
  EXPECT_EQ(restarts(), "restart\tsevlo\t\n");

  writeText(daemon_->recordDir() + "/sevlo-config-test.exit", "1");
  writeText(daemon_->recordDir() + "/sevlo-config-test.output", "shop.conf:3: bad directive\n");
  const std::string before = readText(file);
  std::string other = kShopPayload;
  other.replace(other.find("3000"), 4, "3001");
  const std::string refused = failedWithMessage("Sevlo config test failed: exit status 1");
  EXPECT_EQ(call("/v1/ingress/configure", other), refused);
  EXPECT_EQ(readText(file), before);
  std::string fresh = kShopPayload;
  fresh.replace(fresh.find("\"shop\""), 6, "\"new\"");
  EXPECT_EQ(call("/v1/ingress/configure", fresh), refused);
  EXPECT_FALSE(pathExists(site("new.conf")));
  EXPECT_EQ(call("/v1/cleanup", R"({"app_id":"shop","remove_app_config":true})"), kCleanupAccepted);
  EXPECT_EQ(readText(file), before);
  EXPECT_EQ(restarts(), "restart\tsevlo\t\n");
  const std::string log = daemon_->log();
  EXPECT_NE(log.find("shop.conf:3: bad directive\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" cleanup of " + file +
                     " refused, the site file is back: Sevlo config test failed: exit status 1\n"),
            std::string::npos)
      << log;

  // A restart for certificate files alone is tested too: refused, nothing restarts.
  const std::string removeLE = "/v1/ssl/remove-letsencrypt";
  const std::string data = R"({"ssl_managed_by":"self_signed"})";
  EXPECT_EQ(call(removeLE, ""),
            R"({"data":)" + data +
                R"(,"error":{"message":"Sevlo config test failed: exit status 1"},"message":)"
                R"("Sevlo config test failed: exit status 1","status":"failed","task_id":""})"
                "\n");
  EXPECT_EQ(restarts(), "restart\tsevlo\t\n");
  std::filesystem::remove(daemon_->recordDir() + "/sevlo-config-test.exit");
  const std::string testsBefore = readText(tests);
  EXPECT_NE(call(removeLE, "").find(R"("status":"success")"), std::string::npos);
  EXPECT_EQ(readText(tests), testsBefore + "-t\t--all\t\n");
  EXPECT_EQ(restarts(), "restart\tsevlo\t\nrestart\tsevlo\t\n");
}

// An operator's link at a site file is followed only through folders no account but root can
// change: through another account's folder, the link could be pointed at any file of root's
// (a dangling one at any name), so the write is refused and nothing written anywhere.
TEST_F(SiteRoutes, SiteFileLinksAreFollowedOnlyThroughRootsFolders) {
  ASSERT_EQ(::geteuid(), 0u) << "a folder of another account needs root";
  start();
  TempDir outside;
  const std::string theirs = outside / "theirs";
  const std::string roots = outside / "roots";
  std::filesystem::create_directories(theirs);
  std::filesystem::create_directories(roots);
  ASSERT_EQ(::chown(theirs.c_str(), 1234, 1234), 0);
  // Root's file that the other account points its link at.
  writeText(roots + "/secret", "root only\n", 0600);
  std::filesystem::create_symlink(roots + "/secret", theirs + "/shop.conf");
  std::filesystem::create_directories(daemon_->configDir());
  std::filesystem::create_symlink(theirs + "/shop.conf", site("shop.conf"));

  EXPECT_EQ(
      call("/v1/ingress/configure", kShopPayload),
      failedWithMessage("write Sevlo config failed: follow " + theirs + "/shop.conf: " + theirs +
                        " belongs to uid 1234; a link is followed only through folders "
                        "no other account can change"));
  EXPECT_EQ(readText(roots + "/secret"), "root only\n");
  EXPECT_EQ(fileMode(roots + "/secret"), 0600u);
  EXPECT_EQ(restarts(), "");

  // The same chain through root's folders is followed: the file at its end is written.
  std::filesystem::remove(site("shop.conf"));
  std::filesystem::create_symlink(roots + "/middle", site("shop.conf"));
  std::filesystem::create_symlink("shop.conf", roots + "/middle");
  writeText(roots + "/shop.conf", "old\n", 0640);
  EXPECT_EQ(call("/v1/ingress/configure", kShopPayload), kConfigured);
  EXPECT_EQ(readText(roots + "/shop.conf"), fixture("site_plain.conf"));
  EXPECT_TRUE(std::filesystem::is_symlink(site("shop.conf")));
  EXPECT_EQ(restarts(), "restart\tsevlo\t\n");
}

TEST_F(SiteRoutes, RefusedConfiguresWriteNothingAndRestartNothing) {
  start();
  writeText(site("shop.conf"), "old\n", 0640);
  const std::string base = R"({"app_id":"shop","domain":"a.com","compute_private_ip":"10.0.0.1",)";
  const std::string appID = "Sevlo sync requires app_id";
  const std::string cutBody =
      base + R"("local_port":80,"pad":")" + std::string(1 << 20, 'x') + R"("})";
  const std::pair<std::string, std::string> cases[] = {
      {"", appID},
      {"not json", appID},
      {base + R"("local_port":80} trailing)", appID},
      {R"({"app_id":" \t","domain":"a.com","compute_private_ip":"h","local_port":80})", appID},
      {R"({"app_id":7,"domain":"a.com","compute_private_ip":"h","local_port":80})", appID},
      // Beyond 1 MiB the body is cut, and a cut object does not parse.
      {cutBody, appID},
      {R"({"app_id":"shop"})", "configure_ingress requires at least one domain"},
      {R"({"app_id":"shop","domain":"a.com","compute_private_ip":"","local_port":0})",
       "configure_ingress requires compute_private_ip"},
      {R"({"app_id":"shop","domain":"a.com","compute_private_ip":"h;}","local_port":80})",
       "configure_ingress requires compute_private_ip"},
      {base + R"("local_port":70000})",
       "configure_ingress requires local_port from compute deployment"},
      {base + R"("local_port":"80"})",
       "configure_ingress requires local_port from compute deployment"},
      // A NUL byte fails the write instead of cutting the name short at "a".
      {R"({"app_id":"a\u0000b","domain":"a.com","compute_private_ip":"h","local_port":80})",
       "write Sevlo config failed: open " + daemon_->configDir() +
           R"(/a\\0b.conf: path contains a NUL byte)"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body.substr(0, 120));
    EXPECT_EQ(call("/v1/ingress/configure", body), failedWithMessage(message));
  }
  EXPECT_EQ(readText(site("shop.conf")), "old\n");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(daemon_->configDir())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"shop.conf"});
  EXPECT_EQ(restarts(), "");
}

TEST_F(SiteRoutes, RestartFailureIsReportedAndTheFileStays) {
  start({{"SEVLO_SERVICE_NAME", "web-edge"}});
  writeText(daemon_->recordDir() + "/systemctl.output", "Job for web-edge.service failed.\n");
  writeText(daemon_->recordDir() + "/systemctl.exit", "3");
  EXPECT_EQ(call("/v1/ingress/configure", kShopPayload),
            failedWithMessage("systemctl restart web-edge failed: exit status 3"));
  EXPECT_EQ(readText(site("shop.conf")), fixture("site_plain.conf"));
  EXPECT_EQ(restarts(), "restart\tweb-edge\t\n");
  EXPECT_NE(daemon_->log().find(" Job for web-edge.service failed.\n"), std::string::npos)
      << daemon_->log();

  // Cleanup restarts the same unit and reports no failure.
  EXPECT_EQ(call("/v1/cleanup", R"({"app_id":"shop","remove_app_config":true})"), kCleanupAccepted);
  EXPECT_FALSE(pathExists(site("shop.conf")));
  EXPECT_EQ(restarts(), "restart\tweb-edge\t\nrestart\tweb-edge\t\n");
}

TEST_F(SiteRoutes, Cleanup) {
  start();
  struct Case {
    std::string name;
    std::string body;
    std::string file;  // created before, under the configuration directory
    bool removed;
    bool restarts;
  };
  const Case cases[] = {
      {"removes and restarts", R"({"app_id":"shop","remove_app_config":true})", "shop.conf", true,
       true},
      {"not asked to remove", R"({"app_id":"shop","remove_app_config":false})", "shop.conf", false,
       false},
      {"remove as a string", R"({"app_id":"shop","remove_app_config":"true"})", "shop.conf", false,
       false},
      {"empty app_id", R"({"app_id":"","remove_app_config":true})", "unknown.conf", false, false},
      {"not json", "{app_id: shop}", "shop.conf", false, false},
      {"blank app_id is not empty", R"({"app_id":"   ","remove_app_config":true})", "   .conf",
       true, true},
      {"no file still restarts", R"({"app_id":"ghost","remove_app_config":true})", "", false, true},
      {"first value only", R"({"APP_ID":"shop","remove_app_config":true} {"app_id":"x"} junk)",
       "shop.conf", true, true},
      {"slashes map like the writer's", R"({"app_id":"../a/b","remove_app_config":true})",
       "_a_b.conf", true, true},
      // The name is not cut at the NUL: the file "a" stays.
      {"NUL byte removes nothing", R"({"app_id":"a\u0000b","remove_app_config":true})", "a", false,
       true},
  };
  std::size_t restartCount = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.file.empty()) writeText(site(c.file), "site\n", 0640);
    EXPECT_EQ(call("/v1/cleanup", c.body), kCleanupAccepted);
    if (!c.file.empty()) {
      EXPECT_EQ(pathExists(site(c.file)), !c.removed);
    }
    if (c.restarts) ++restartCount;
    const std::string calls = restarts();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), static_cast<long>(restartCount));
  }
  EXPECT_TRUE(pathExists(daemon_->configDir()));

  // A failed restart changes nothing in the answer.
  writeText(daemon_->recordDir() + "/systemctl.exit", "1");
  EXPECT_EQ(call("/v1/cleanup", R"({"app_id":"shop","remove_app_config":true})"), kCleanupAccepted);
}

TEST_F(SiteRoutes, ConcurrentConfiguresOfOneAppLeaveAWholeFile) {
  start();
  // A long text and a short one: interleaved writes would leave the long one's tail behind
  // the short one.
  std::string names;
  std::string domains;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "host-" + std::to_string(i) + ".example.com";
    names += " " + name;
    domains += ",\"" + name + "\"";
  }
  std::string longBody = kShopPayload;
  longBody.insert(longBody.find("\"EXAMPLE.com\"") + 13, domains);
  const std::string shortText = fixture("site_plain.conf");
  std::string longText = shortText;
  const std::string line = "server_name example.com shop.example.com";
  longText.insert(longText.find(line) + line.size(), names);

  constexpr int kRounds = 10;
  constexpr int kWriters = 12;
  auto body = [&](int writer) -> const std::string& {
    return writer % 2 == 0 ? longBody : kShopPayload;
  };
  for (int round = 0; round < kRounds; ++round) {
    // Every request is sent but for its last byte, so that all of them reach the handler at
    // nearly the same moment.
    std::vector<std::unique_ptr<TLSClient>> clients;
    for (int i = 0; i < kWriters; ++i) {
      const std::string raw =
          "POST /v1/ingress/configure HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
          panel_->token() + "\r\nContent-Length: " + std::to_string(body(i).size()) +
          "\r\nConnection: close\r\n\r\n" + body(i);
      clients.push_back(std::make_unique<TLSClient>(daemon_->port()));
      ASSERT_TRUE(clients.back()->connected()) << clients.back()->failure();
      ASSERT_TRUE(clients.back()->send(std::string_view(raw).substr(0, raw.size() - 1)));
    }
    std::latch go(kWriters);
    std::vector<std::string> answers(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        go.arrive_and_wait();
        clients[i]->send(std::string_view(body(i)).substr(body(i).size() - 1));
        auto r = clients[i]->receive();
        answers[i] = r ? r->body : "";
      });
    }
    for (auto& t : writers) t.join();
    for (const std::string& a : answers) EXPECT_EQ(a, kConfigured);
    const std::string text = readText(site("shop.conf"));
    ASSERT_TRUE(text == shortText || text == longText)
        << "round " << round << ": " << text.size() << " bytes";
  }
  // Each round needs a restart of its own; within a round, the writes that arrive while one
  // runs share the next.
  const std::string calls = restarts();
  EXPECT_GE(std::count(calls.begin(), calls.end(), '\n'), kRounds);
  EXPECT_LT(std::count(calls.begin(), calls.end(), '\n'), kRounds * kWriters);
}

TEST_F(SiteRoutes, OnlyNamesAndUpstreamsTheWebServerTakesReachASiteFile) {
  start();
  const std::string label63(63, 'a');
  // Four labels of 63 joined by dots: 255 characters.
  const std::string name255 = label63 + "." + label63 + "." + label63 + "." + label63;
  std::size_t accepted = 0;
  int app = 0;
  // Configures app "n<number>" and checks the answer; a refused one writes no file.
  auto configure = [&](const std::string& domainMembers, const std::string& address,
                       const std::string& refusal) {
    const std::string id = "n" + std::to_string(++app);
    const std::string body = R"({"app_id":")" + id + R"(",)" + domainMembers +
                             R"(,"compute_private_ip":")" + address + R"(","local_port":80})";
    const std::string answer = call("/v1/ingress/configure", body);
    if (!refusal.empty()) {
      EXPECT_EQ(answer, failedWithMessage(refusal));
      EXPECT_FALSE(pathExists(site(id + ".conf")));
      return std::string();
    }
    EXPECT_EQ(answer, kConfigured);
    ++accepted;
    return pathExists(site(id + ".conf")) ? readText(site(id + ".conf")) : std::string();
  };

  const std::string noDomain = "configure_ingress requires at least one domain";
  const std::pair<std::string, bool> names[] = {
      {"*.example.test", true},
      {"_dmarc.example.test", true},
      {label63 + ".test", true},
      {name255.substr(2), true},  // 253 characters
      {"*", false},
      {"a*b.example.test", false},
      {"*.*.example.test", false},
      {"a..b.example.test", false},
      {label63 + "a.test", false},
      {name255.substr(1), false},  // 254 characters
      {"-a.example.test", false},
      {"a-.example.test", false},
  };
  for (const auto& [name, kept] : names) {
    SCOPED_TRACE(name);
    const std::string text =
        configure(R"("domain":")" + name + R"(")", "10.0.0.1", kept ? "" : noDomain);
    if (kept) {
      EXPECT_NE(text.find("    server_name " + name + ";\n"), std::string::npos) << text;
    }
  }
  // A name that could not be a DNS name is dropped from a list like one of bad characters.
  const std::string mixed = configure(
      R"("domain":"*","domains":["a..b.test","Ok.test.","x-.test","*.ok.test","a;b.test"])",
      "10.0.0.1", "");
  EXPECT_NE(mixed.find("    server_name ok.test *.ok.test;\n"), std::string::npos) << mixed;

  const std::string noAddress = "configure_ingress requires compute_private_ip";
  const std::pair<std::string, bool> upstreams[] = {
      {"10.0.0.7", true},        {"255.255.255.255", true},     {"app-host_1.internal", true},
      {"999.1.1.1", false},      {"1.2.3.4.5", false},          {"1.2.3", false},
      {"10.0.0.256", false},     {"host..internal", false},     {"*.internal", false},
      {"-host.internal", false}, {std::string(64, 'h'), false},
  };
  for (const auto& [address, kept] : upstreams) {
    SCOPED_TRACE(address);
    const std::string text =
        configure(R"("domain":"up.example.test")", address, kept ? "" : noAddress);
    if (kept) {
      EXPECT_NE(text.find("    proxy_pass http://" + address + ":80;\n"), std::string::npos)
          << text;
    }
  }

  const std::string calls = restarts();
  EXPECT_EQ(static_cast<std::size_t>(std::count(calls.begin(), calls.end(), '\n')), accepted);
}

TEST_F(SiteRoutes, KeysMatchUnderSimpleCaseFolding) {
  start();
  // Long s folds to s: "domain\u017F" is the domains member.
  EXPECT_EQ(
      call("/v1/ingress/configure", R"({"app_id":"fold","domain\u017F":["fold.example.test"],)"
                                    R"("compute_private_ip":"10.0.0.1","local_port":80})"),
      kConfigured);
  EXPECT_NE(readText(site("fold.conf")).find("    server_name fold.example.test;\n"),
            std::string::npos);
  // Dotted capital I has no simple folding: "APP_\u0130D" is no app_id.
  EXPECT_EQ(call("/v1/ingress/configure", R"({"APP_\u0130D":"dotted","domain":"a.example.test",)"
                                          R"("compute_private_ip":"10.0.0.1","local_port":80})"),
            failedWithMessage("Sevlo sync requires app_id"));
  EXPECT_FALSE(pathExists(site("dotted.conf")));
}

}  // namespace
}  // namespace ingress::test
