// Start-up of the built daemon: the version flag, the mandatory settings, the bootstrap call
// as the panel sees it, every fatal start-up failure and the listener.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>

#include "core/json_read.h"
#include "pki.h"
#include "support/e2e.h"

namespace ingress::test {
namespace {

const std::regex kBanner(
    R"(Tamrel App Ingress Daemon 0\.3\.11 \(commit: ([0-9a-f]{4,}|unknown)\)\n)");
// One log entry: the local time prefix, then the text.
std::string entryPattern(const std::string& text) {
  return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + text + "\n";
}
// The log's entries, without their time prefixes.
std::vector<std::string> entries(const std::string& log) {
  std::vector<std::string> out;
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, prefix)) out.push_back(m.suffix());
  }
  return out;
}

TEST(Startup, VersionFlagPrintsBannerAndTouchesNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"-v"}, {"--version", "--other", "x"}}) {
    SCOPED_TRACE(args.front());
    // No settings at all: the flag must not read them.
    Daemon d(Env{}, args);
    EXPECT_EQ(d.waitExit(), 0);
    EXPECT_TRUE(std::regex_match(d.output(), kBanner)) << d.output();
    EXPECT_EQ(d.log(), "");
  }
}

TEST(Startup, AnythingElseIsNoVersionFlag) {
  const std::string fatal = entryPattern("PANEL_URL, NODE_ID, and DAEMON_KEY are required");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--Version"}, {"--version=1"}, {"-V"}, {"x", "-v"}, {}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args.front());
    Daemon d(Env{}, args);
    EXPECT_EQ(d.waitExit(), 1);
    EXPECT_EQ(d.output(), "");
    EXPECT_TRUE(std::regex_match(d.log(), std::regex(fatal))) << d.log();
  }
}

TEST(Startup, MissingMandatorySettingIsFatal) {
  const Env full{
      {"PANEL_URL", "https://127.0.0.1:1"}, {"NODE_ID", "n"}, {"DAEMON_KEY", kTestDaemonKey}};
  const std::vector<Env> cases{
      {{"NODE_ID", "n"}, {"DAEMON_KEY", kTestDaemonKey}},
      {{"PANEL_URL", "https://127.0.0.1:1"}, {"DAEMON_KEY", kTestDaemonKey}},
      {{"PANEL_URL", "https://127.0.0.1:1"}, {"NODE_ID", "n"}, {"DAEMON_KEY", ""}},
      {{"PANEL_URL", "///"}, {"NODE_ID", "n"}, {"DAEMON_KEY", kTestDaemonKey}},
  };
  for (const Env& env : cases) {
    Daemon d(env, {});
    EXPECT_EQ(d.waitExit(), 1);
    EXPECT_TRUE(std::regex_match(
        d.log(), std::regex(entryPattern("PANEL_URL, NODE_ID, and DAEMON_KEY are required"))))
        << d.log();
  }
}

// Refused before the panel is called, whatever else is set.
TEST(Startup, InvalidSettingsAreFatal) {
  DevPanel panel;
  const std::string lockWait = " must be a whole number of seconds from 0 to 86400, not ";
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"CERTBOT_LOCK_WAIT_SECONDS", "ten"}, "CERTBOT_LOCK_WAIT_SECONDS" + lockWait + "\"ten\""},
      {{"CERTBOT_LOCK_WAIT_SECONDS", "-1"}, "CERTBOT_LOCK_WAIT_SECONDS" + lockWait + "\"-1\""},
      {{"CERTBOT_LOCK_WAIT_SECONDS", "86401"},
       "CERTBOT_LOCK_WAIT_SECONDS" + lockWait + "\"86401\""},
      {{"SEVLO_RESTART_BURST", "4.5"},
       "SEVLO_RESTART_BURST must be a whole number from 0 to 10000, not \"4.5\""},
      {{"SEVLO_RESTART_INTERVAL", "0"},
       "SEVLO_RESTART_INTERVAL must be a whole number of seconds from 1 to 86400, not \"0\""},
      {{"SEVLO_APPLY", "graceful"}, "SEVLO_APPLY must be restart or reload, not \"graceful\""},
  };
  for (const auto& [setting, message] : cases) {
    SCOPED_TRACE(setting.first + "=" + setting.second);
    Daemon d(panel, {setting});
    EXPECT_EQ(d.waitExit(), 1);
    EXPECT_EQ(entries(d.log()), std::vector<std::string>{message});
  }
  EXPECT_EQ(panel.recorded(), std::vector<std::string>{});
}

// The request as the panel receives it, from the panel's own record.
struct Seen {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return std::nullopt;
  }
};
Seen seen(const std::string& line) {
  Seen s;
  auto v = json::parse(line);
  EXPECT_TRUE(v.has_value());
  if (!v) return s;
  json::Fields f(*v);
  s.method = f.string("method");
  s.target = f.string("target");
  if (const json::Value* h = f.find("headers")) {
    for (const auto& pair : h->asArray()) {
      s.headers.emplace_back(pair.asArray()[0].asString(), pair.asArray()[1].asString());
    }
  }
  return s;
}

TEST(Startup, BootstrapRequestAsThePanelSeesIt) {
  struct Case {
    std::string suffix;  // appended to the panel's base URL
    std::string target;
  };
  for (const Case& c :
       {Case{"", "/api/v1/daemon/app-deployments/bootstrap?version=0.3.11"},
        Case{"///", "/api/v1/daemon/app-deployments/bootstrap?version=0.3.11"},
        Case{"/prefix", "/prefix/api/v1/daemon/app-deployments/bootstrap?version=0.3.11"}}) {
    SCOPED_TRACE(c.suffix);
    DevPanel panel;
    Daemon d(panel, {{"PANEL_URL", panel.url() + c.suffix}});
    // The prefix path is not the panel's bootstrap path; the panel answers 404 then.
    if (c.suffix == "/prefix") {
      EXPECT_EQ(d.waitExit(), 1);
    } else {
      ASSERT_TRUE(d.waitListening()) << d.log();
    }
    const auto requests = panel.recorded();
    ASSERT_EQ(requests.size(), 1u);
    const Seen s = seen(requests[0]);
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.target, c.target);
    EXPECT_EQ(s.header("X-App-Deployment-Node-Id"), kTestNodeID);
    EXPECT_EQ(s.header("X-App-Deployment-Daemon-Key"), kTestDaemonKey);
    for (const auto& [name, value] : s.headers) {
      EXPECT_TRUE(name == "Host" || name == "Accept" || name.starts_with("X-App-Deployment-"))
          << "unexpected header " << name;
    }
  }
}

// The body of a bootstrap answer made from parts, for failure cases.
std::string bootstrapJSON(const testpki::Issued& node, const std::string& extra = "",
                          bool withCA = true) {
  std::string body = R"({"bootstrap":{"node_api_token":"tok",)";
  if (withCA) body += R"("ca_cert_pem":"unused",)";
  auto quoted = [](const std::string& pem) {
    std::string out;
    for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "\"" + out + "\"";
  };
  body += R"("cert_pem":)" + quoted(node.certPEM) + R"(,"key_pem":)" + quoted(node.keyPEM);
  return body + extra + "}}";
}

TEST(Startup, PanelFailuresAreFatalWithTheirMessage) {
  const testpki::Issued node =
      testpki::selfSigned({.commonName = "node", .dnsNames = {"localhost"}});
  const testpki::Issued other = testpki::selfSigned({.commonName = "other"});
  testpki::Issued mismatched{node.certPEM, other.keyPEM};
  const std::string prefix = "failed to fetch startup certificate from panel: ";
  struct Case {
    std::string name;
    std::vector<std::string> panelArgs;
    std::string body;
    std::string message;  // the fatal entry's text
  };
  const std::vector<Case> cases{
      {"403 with reason",
       {"--status", "403", "--reason", "Forbidden"},
       "\n\n  node unknown \n\n",
       prefix + "panel returned 403 Forbidden: node unknown"},
      {"500 without reason phrase",
       {"--status", "500", "--no-reason"},
       "",
       prefix + "panel returned 500 Internal Server Error: "},
      {"own reason phrase",
       {"--status", "418", "--reason", "Not Today"},
       "x",
       prefix + "panel returned 418 Not Today: x"},
      {"registered code without phrase",
       {"--status", "451", "--no-reason"},
       "x",
       prefix + "panel returned 451 Unavailable For Legal Reasons: x"},
      {"another registered code without phrase",
       {"--status", "421", "--no-reason"},
       "x",
       prefix + "panel returned 421 Misdirected Request: x"},
      {"unregistered code stays bare",
       {"--status", "599", "--no-reason"},
       "x",
       prefix + "panel returned 599: x"},
      {"hostile body and phrase are escaped",
       {"--status", "403", "--reason", "Forbidden\x1b[8m"},
       "denied\n2026/01/01 00:00:00 forged entry\x1b]0;title\x07\r\n",
       prefix + "panel returned 403 Forbidden\\x1b[8m: denied\\n2026/01/01 00:00:00 forged "
                "entry\\x1b]0;title\\x07"},
      {"long body is cut with a mark",
       {"--status", "403", "--reason", "Forbidden"},
       std::string(5000, 'x'),
       prefix + "panel returned 403 Forbidden: " + std::string(1024, 'x') + "...[3976 more bytes]"},
      {"200 with empty body", {"--status", "200"}, "", prefix + "unexpected end of JSON input"},
      {"keys without the wrapper",
       {"--status", "200"},
       R"({"node_api_token":"t","ca_cert_pem":"c","cert_pem":"c","key_pem":"k"})",
       prefix +
           "panel bootstrap response did not include CA, node certificate, and API token material"},
      {"bootstrap null",
       {"--status", "200"},
       R"({"bootstrap":null})",
       prefix +
           "panel bootstrap response did not include CA, node certificate, and API token material"},
      {"CA missing",
       {"--status", "200"},
       bootstrapJSON(node, "", false),
       prefix +
           "panel bootstrap response did not include CA, node certificate, and API token material"},
      {"key does not match",
       {"--status", "200"},
       bootstrapJSON(mismatched),
       "panel returned invalid node certificate: private key does not match the certificate's public key"},
      {"no certificate",
       {"--status", "200"},
       R"({"bootstrap":{"node_api_token":"t","ca_cert_pem":"c","cert_pem":"junk","key_pem":"junk"}})",
       "panel returned invalid node certificate: no CERTIFICATE block in the certificate PEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    writeText(scratch / "body", c.body);
    std::vector<std::string> args = c.panelArgs;
    args.insert(args.end(), {"--body-file", scratch / "body"});
    DevPanel panel(args);
    Daemon d(panel);
    EXPECT_EQ(d.waitExit(), 1);
    EXPECT_EQ(entries(d.log()), std::vector<std::string>{c.message}) << d.log();
  }
}

TEST(Startup, KeyPairTheListenerWouldRefuseStopsBeforeTheTokenAndTheSweep) {
  // The library refuses a 1024-bit RSA key at its default security level; parsing alone and
  // the key/certificate match accept it.
  const testpki::Issued weak = testpki::selfSigned({.commonName = "node",
                                                    .dnsNames = {"localhost"},
                                                    .keyKind = testpki::KeyKind::kRSA,
                                                    .rsaBits = 1024});
  TempDir scratch;
  writeText(scratch / "body", bootstrapJSON(weak));
  // A task file with running tasks: the sweep would rewrite it.
  const std::string tasks = readText(std::string(INGRESS_FIXTURES_DIR) + "/tasks/sweep.json");
  const std::string taskFile = scratch / "sevlo/tasks.json";
  writeText(taskFile, tasks, 0640);
  DevPanel panel({"--status", "200", "--body-file", scratch / "body"});
  Daemon d(panel, {{"SEVLO_CONFIG_DIR", scratch / "sevlo/sites-enabled"}});
  EXPECT_EQ(d.waitExit(), 1);
  EXPECT_EQ(entries(d.log()),
            std::vector<std::string>{"panel returned invalid node certificate: ee key too small"});
  EXPECT_EQ(readText(taskFile), tasks);
}

TEST(Startup, DaemonKeyLeavesNoCopyInTheProcess) {
  DevPanel panel;
  Daemon d(panel);
  ASSERT_TRUE(d.waitListening()) << d.log();
  const pid_t pid = d.process().pid();
  // The block the process started with, as the kernel keeps it.
  const std::string environ = readText("/proc/" + std::to_string(pid) + "/environ");
  if (environ.empty()) GTEST_SKIP() << "cannot read the daemon's /proc environ here";
  EXPECT_NE(environ.find(std::string("NODE_ID=") + kTestNodeID), std::string::npos);
  EXPECT_EQ(environ.find(kTestDaemonKey), std::string::npos);
  // The key still reached the panel.
  ASSERT_EQ(panel.recorded().size(), 1u);
  EXPECT_EQ(seen(panel.recorded()[0]).header("X-App-Deployment-Daemon-Key"), kTestDaemonKey);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime keeps a copy of the start-up environment of its own";
#endif
  // Nor is it anywhere else in its memory: every copy was wiped before its memory was
  // released.
  const auto copies = occurrencesInMemory(pid, kTestDaemonKey);
  if (!copies) GTEST_SKIP() << "cannot read the daemon's memory here";
  EXPECT_EQ(*copies, 0u);
  // The scan itself finds what is there: the node id stays in the daemon's settings.
  EXPECT_GE(occurrencesInMemory(pid, kTestNodeID).value_or(0), 1u);
}

// libcurl serves the bootstrap call alone: once listening, neither it nor what it brought in
// for itself stays mapped.
TEST(Startup, NoLibcurlMappingOnceListening) {
  DevPanel panel;
  Daemon d(panel);
  ASSERT_TRUE(d.waitListening()) << d.log();
  const std::string maps = readText("/proc/" + std::to_string(d.process().pid()) + "/maps");
  if (maps.empty()) GTEST_SKIP() << "cannot read the daemon's /proc maps here";
  EXPECT_NE(maps.find("libssl"), std::string::npos);  // the scan sees shared libraries
  for (const char* library : {"libcurl", "libnghttp2", "libssh2", "libldap", "libpsl"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
}

TEST(Startup, WrongTypesAndOversizedAnswersFailToDecode) {
  const std::string prefix = "failed to fetch startup certificate from panel: ";
  struct Case {
    std::string name;
    std::string status;
    std::string body;
  };
  std::string huge = bootstrapJSON(testpki::selfSigned({.commonName = "n"}));
  huge.insert(1, std::string(1 << 20, ' '));  // still valid JSON, but cut at 1 MiB
  for (const Case& c :
       {Case{"api_port as string", "200", R"({"bootstrap":{"api_port":"9443"}})"},
        Case{"api_port with fraction", "200", R"({"bootstrap":{"api_port":9443.5}})"},
        Case{"api_port beyond int64", "200", R"({"bootstrap":{"api_port":99999999999999999999}})"},
        Case{"text after the value", "200", R"({"bootstrap":{}} x)"},
        Case{"204 without body", "204", ""}, Case{"cut at 1 MiB", "200", huge}}) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    writeText(scratch / "body", c.body);
    DevPanel panel({"--status", c.status, "--body-file", scratch / "body"});
    Daemon d(panel);
    EXPECT_EQ(d.waitExit(), 1);
    const auto e = entries(d.log());
    ASSERT_EQ(e.size(), 1u) << d.log();
    EXPECT_TRUE(e[0].starts_with(prefix)) << e[0];
    EXPECT_EQ(e[0].find("completeness"), std::string::npos);
    EXPECT_EQ(e[0].find("did not include"), std::string::npos) << e[0];
  }
}

TEST(Startup, DaemonKeyReachesOnlyThePanelsOrigin) {
  DevPanel elsewhere;
  DevPanel panel(
      {"--redirect", elsewhere.url() + "/api/v1/daemon/app-deployments/bootstrap?redirected=1"});
  Daemon d(panel);
  EXPECT_EQ(d.waitExit(), 1);
  EXPECT_TRUE(elsewhere.recorded().empty());
  const auto e = entries(d.log());
  ASSERT_EQ(e.size(), 1u);
  EXPECT_NE(e[0].find("refused: it leaves the panel's origin"), std::string::npos) << e[0];
  EXPECT_EQ(d.log().find(kTestDaemonKey), std::string::npos);
}

TEST(Startup, RedirectWithinThePanelIsFollowed) {
  DevPanel panel;
  // The panel redirects to itself once; the marker stops a second redirect.
  DevPanel same(
      {"--redirect", "/api/v1/daemon/app-deployments/bootstrap?version=0.3.11&redirected=1"});
  Daemon d(same);
  ASSERT_TRUE(d.waitListening()) << d.log();
  const auto requests = same.recorded();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(seen(requests[1]).header("X-App-Deployment-Daemon-Key"), kTestDaemonKey);
}

TEST(Startup, PlainHTTPOnlyForLoopbackPanels) {
  // Refused before anything is sent: nothing listens there, and the error says why.
  Daemon remote(Env{{"PANEL_URL", "http://panel.example.invalid"},
                    {"NODE_ID", "n"},
                    {"DAEMON_KEY", kTestDaemonKey}},
                {});
  EXPECT_EQ(remote.waitExit(), 1);
  EXPECT_EQ(entries(remote.log()),
            std::vector<std::string>{"failed to fetch startup certificate from panel: panel URL "
                                     "scheme \"http\" refused: the panel must be reached over "
                                     "https (plain http only on loopback)"});
  // A loopback panel over plain http is tried (and here finds nobody listening).
  const unsigned short closed = freePort();
  Daemon local(Env{{"PANEL_URL", "http://127.0.0.1:" + std::to_string(closed)},
                   {"NODE_ID", "n"},
                   {"DAEMON_KEY", kTestDaemonKey}},
               {});
  EXPECT_EQ(local.waitExit(), 1);
  const auto e = entries(local.log());
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(
      e[0].starts_with("failed to fetch startup certificate from panel: GET http://127.0.0.1:"))
      << e[0];
}

TEST(Startup, PanelCertificateIsVerified) {
  DevPanel panel;
  // Without the panel's CA the system trust store cannot verify it.
  Daemon d(panel, {{"SSL_CERT_FILE", "/nonexistent/ca.pem"}});
  EXPECT_EQ(d.waitExit(), 1);
  EXPECT_TRUE(panel.recorded().empty());
  const auto e = entries(d.log());
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0].starts_with("failed to fetch startup certificate from panel: GET https://"))
      << e[0];
}

// A private folder as the daemon makes one: 0700, root's (or `owner`'s).
void privateFolder(const std::string& path, uid_t owner = 0) {
  std::filesystem::create_directories(path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  if (owner != 0) {
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
  }
}

// A run killed mid-write leaves temporary files and openssl's private folder behind; the next
// start removes exactly those, logging each, and nothing that only looks like them: the shapes
// are the daemon's own (".tamrel-" and twenty letters or digits), of fixed length whatever the
// file they were made for, and a folder counts only when it is the daemon's private one.
TEST(Startup, LeftoversOfAKilledRunAreRemovedBeforeTheTaskSweep) {
  ASSERT_EQ(::geteuid(), 0u) << "folders of another account need root";
  TempDir home;
  TempDir outside;
  const std::string sevlo = home / "sevlo";
  const std::string sites = sevlo + "/sites-enabled";
  const std::string certs = home / "certs";
  std::filesystem::create_directories(sites);
  std::filesystem::create_directories(certs);
  writeText(outside / "file", "not ours");
  writeText(sevlo + "/tasks.json", R"({"tasks": {"t1": {"task_id": "t1", "status": "running"}}})");
  const std::string tail = "Q1w2E3r4T5y6U7i8O9p0";

  const std::vector<std::pair<std::string, std::string>> leftovers{
      {"temporary task file", sevlo + "/.tamrel-tmp-" + tail},
      {"temporary site file", sites + "/.tamrel-tmp-" + tail},
      {"temporary openssl configuration", certs + "/.tamrel-tmp-" + tail},
      {"private openssl folder", certs + "/.tamrel-openssl-" + tail},
      // A removal applied (its record gone) whose folder was not removed: not put back.
      {"folder of a site removal", sevlo + "/.tamrel-removal-A" + tail.substr(1)},
  };
  writeText(leftovers[0].second, std::string(1 << 20, ' ') + "{\"tasks\": {");
  writeText(leftovers[1].second, "server {\n  listen 80;\n  server_na");
  writeText(leftovers[2].second, "[req]\n");
  privateFolder(leftovers[3].second);
  writeText(leftovers[3].second + "/k.test.key", "key material", 0600);
  privateFolder(leftovers[4].second);
  writeText(leftovers[4].second + "/held", "server { applied removal }\n", 0600);

  // Names near the shapes, an operator's backups of the shapes that came before, links and
  // folders of a shape's name, folders that are not the daemon's: all stay.
  std::vector<std::string> kept;
  for (const std::string& name :
       std::vector<std::string>{".tamrel-tmp-" + tail.substr(1), ".tamrel-tmp-" + tail + "x",
                                ".tamrel-tmp-Q1w2E3r4T5y6U7i8O9p_", "x.tamrel-tmp-" + tail,
                                "tasks.json.tmp-AbC123", "shop.conf.tmp-backup"}) {
    kept.push_back(sevlo + "/" + name);
    writeText(kept.back(), "x");
  }
  kept.push_back(sevlo + "/.tamrel-tmp-D" + tail.substr(1));
  std::filesystem::create_directories(kept.back());
  kept.push_back(sevlo + "/.tamrel-tmp-L" + tail.substr(1));
  std::filesystem::create_symlink(outside / "file", kept.back());
  kept.push_back(sites + "/shop.conf.tmp-x1Y2z3");
  writeText(kept.back(), "x");
  kept.push_back(certs + "/.self-signed-backup");
  std::filesystem::create_directories(kept.back());
  writeText(kept.back() + "/k.test.key", "the operator's key", 0600);
  kept.push_back(certs + "/.tamrel-openssl-F" + tail.substr(1));  // a file
  writeText(kept.back(), "x");
  kept.push_back(certs + "/.tamrel-openssl-L" + tail.substr(1));
  std::filesystem::create_symlink(outside.path(), kept.back());
  kept.push_back(certs + "/.tamrel-openssl-O" + tail.substr(1));  // open to others
  std::filesystem::create_directories(kept.back());
  kept.push_back(certs + "/.tamrel-openssl-U" + tail.substr(1));  // another account's
  privateFolder(kept.back(), 1234);
  // Planted removals: their files never reach the site folder.
  kept.push_back(sevlo + "/.tamrel-removal-O" + tail.substr(1));
  std::filesystem::create_directories(kept.back());
  writeText(kept.back() + "/record", "planted.conf");
  writeText(kept.back() + "/held", "server { planted }\n");
  kept.push_back(sevlo + "/.tamrel-removal-U" + tail.substr(1));
  privateFolder(kept.back(), 1234);
  writeText(kept.back() + "/record", "planted.conf");
  writeText(kept.back() + "/held", "server { planted }\n");
  // A record that names no site file: nothing moves, the folder stays.
  const std::string damaged = sevlo + "/.tamrel-removal-R" + tail.substr(1);
  privateFolder(damaged);
  writeText(damaged + "/record", "../tasks.json", 0600);
  writeText(damaged + "/held", "server { elsewhere }\n", 0600);
  kept.push_back(damaged);
  // A removal held aside whose restart never ran: put back, its folder gone.
  const std::string held = sevlo + "/.tamrel-removal-H" + tail.substr(1);
  privateFolder(held);
  writeText(held + "/record", "old.conf", 0600);
  writeText(held + "/held", "server {}\n", 0600);

  DevPanel panel;
  Daemon d(panel, {{"SEVLO_CONFIG_DIR", sites}, {"SELF_SIGNED_CERT_DIR", certs}});
  ASSERT_TRUE(d.waitListening()) << d.log();

  EXPECT_EQ(readText(sites + "/old.conf"), "server {}\n");
  EXPECT_EQ(fileMode(sites + "/old.conf"), 0600u);
  EXPECT_FALSE(pathExists(held));
  EXPECT_FALSE(pathExists(sites + "/planted.conf"));
  EXPECT_FALSE(pathExists(sites + "/held"));
  std::vector<std::string> want{
      "put back site file " + sites +
          "/old.conf: an earlier run ended before its removal took effect (during its config "
          "test or before the restart after it)",
      "did not put back the site file held in " + damaged +
          ": its record is damaged; the folder stays"};
  for (const auto& [what, path] : leftovers) {
    EXPECT_FALSE(pathExists(path)) << path;
    want.push_back("removed " + what + " " + path +
                   ": left behind by an earlier run that ended mid-way");
  }
  for (const std::string& path : kept) {
    EXPECT_TRUE(std::filesystem::symlink_status(path).type() !=
                std::filesystem::file_type::not_found)
        << path;
  }
  EXPECT_EQ(readText(outside / "file"), "not ours");
  EXPECT_EQ(readText(certs + "/.self-signed-backup/k.test.key"), "the operator's key");
  // One entry each, before the listening line; the sweep saved the task file afterwards.
  std::vector<std::string> got = entries(d.log());
  ASSERT_EQ(got.size(), want.size() + 1) << d.log();
  EXPECT_TRUE(got.back().starts_with("ingress active node API listening on")) << got.back();
  got.pop_back();
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_NE(readText(sevlo + "/tasks.json").find("\"status\": \"hung\""), std::string::npos);
}

// What a kill leaves while a self-signed pair is put in place (the key renamed, the certificate
// not yet; or a failed placement half undone): the next start settles it to a pair that
// belongs together, as the work folder's record says, and logs what it did.
TEST(Startup, APairLeftHalfPlacedIsSettledToAMatchingPair) {
  const testpki::Issued before =
      testpki::selfSigned({.commonName = "k.test", .dnsNames = {"k.test"}});
  const testpki::Issued made =
      testpki::selfSigned({.commonName = "k.test", .dnsNames = {"k.test"}});
  const std::string kept = "k.test.key\nkept\nk.test.crt\nkept\n";
  const std::string none = "k.test.key\nnone\nk.test.crt\nnone\n";
  struct Case {
    std::string name;
    std::optional<testpki::Issued> inPlace;  // key and certificate in place at the kill
    bool keyIsNew;                           // the new key was renamed into place
    std::string record;                      // "" for none
    bool previousKey;                        // the previous key's second name is still there
    std::optional<testpki::Issued> want;     // the pair after the start; nullopt: none
    std::string entry;                       // the start's log entry, with <pair> and <work>
  };
  const Case cases[] = {
      {"between the renames", before, true, kept, true, made,
       "finished placing the self-signed pair <pair>: an earlier run ended half-way"},
      {"undoing a failed placement", before, false, kept, false, before,
       "put the previous self-signed pair <pair> back: an earlier run ended while undoing a "
       "failed placement"},
      {"before the record", before, false, "", true, before,
       "removed private openssl folder <work>: left behind by an earlier run that ended mid-way"},
      {"the first pair, between the renames", std::nullopt, true, none, false, made,
       "finished placing the self-signed pair <pair>: an earlier run ended half-way"},
      {"the first pair, undoing", std::nullopt, false, none, false, std::nullopt,
       "put the previous self-signed pair <pair> back: an earlier run ended while undoing a "
       "failed placement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string certs = home / "certs";
    const std::string work = certs + "/.tamrel-openssl-Q1w2E3r4T5y6U7i8O9p0";
    privateFolder(work);
    const std::string key = certs + "/k.test.key";
    const std::string cert = certs + "/k.test.crt";
    if (c.inPlace) {
      writeText(key, c.inPlace->keyPEM, 0600);
      writeText(cert, c.inPlace->certPEM, 0644);
      writeText(work + "/previous-cert", c.inPlace->certPEM, 0644);
      if (c.previousKey) writeText(work + "/previous-key", c.inPlace->keyPEM, 0600);
    }
    if (c.keyIsNew) writeText(key, made.keyPEM, 0600);
    if (!c.keyIsNew && c.record.empty()) writeText(work + "/k.test.key", made.keyPEM, 0600);
    writeText(work + "/k.test.crt", made.certPEM, 0644);
    if (!c.record.empty()) writeText(work + "/record", c.record, 0600);

    DevPanel panel;
    Daemon d(panel, {{"SELF_SIGNED_CERT_DIR", certs}});
    ASSERT_TRUE(d.waitListening()) << d.log();

    if (c.want) {
      EXPECT_EQ(readText(key), c.want->keyPEM);
      EXPECT_EQ(readText(cert), c.want->certPEM);
    } else {
      EXPECT_FALSE(pathExists(key));
      EXPECT_FALSE(pathExists(cert));
    }
    EXPECT_FALSE(pathExists(work));
    std::string entry = std::regex_replace(c.entry, std::regex("<pair>"), key + " and " + cert);
    entry = std::regex_replace(entry, std::regex("<work>"), work);
    const std::vector<std::string> got = entries(d.log());
    ASSERT_EQ(got.size(), 2u) << d.log();
    EXPECT_EQ(got[0], entry);
  }
}

TEST(Startup, ListensOnEveryInterfaceAtTheBootstrapPort) {
  const unsigned short port = freePort();
  DevPanel panel({"--api-port", std::to_string(port)});
  Daemon d(panel, {{"NODE_API_ADDR", ""}});
  // waitListening() probes the port the harness chose; probe the bootstrap's instead.
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    TLSClient c(port);
    up = c.connected();
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up) << d.log();
  EXPECT_EQ(entries(d.log()),
            std::vector<std::string>{"ingress active node API listening on https://:" +
                                     std::to_string(port)});
  auto health = request(port, "GET", "/v1/health", panel.token());
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST(Startup, InvalidShutdownGraceIsFatal) {
  for (const std::string value : {"abc", "-1", "86401", "2.5", " 30"}) {
    SCOPED_TRACE(value);
    Daemon d({{"PANEL_URL", "https://127.0.0.1:1"},
              {"NODE_ID", "n"},
              {"DAEMON_KEY", kTestDaemonKey},
              {"NODE_API_SHUTDOWN_GRACE", value}},
             {});
    EXPECT_EQ(d.waitExit(), 1);
    EXPECT_EQ(entries(d.log()),
              std::vector<std::string>{
                  "NODE_API_SHUTDOWN_GRACE must be a whole number of seconds from 0 to 86400, "
                  "not \"" +
                  value + "\""});
  }
}

TEST(Startup, ListenerFailuresAreFatalAfterTheListeningLine) {
  // A port beyond 65535 passes the bootstrap call and fails at the listener.
  {
    DevPanel panel({"--api-port", "70000"});
    Daemon d(panel, {{"NODE_API_ADDR", ""}});
    EXPECT_EQ(d.waitExit(), 1);
    EXPECT_EQ(entries(d.log()),
              (std::vector<std::string>{"ingress active node API listening on https://:70000",
                                        "listen tcp :70000: invalid port \"70000\""}));
  }
  // An address in use.
  {
    DevPanel panel;
    Daemon first(panel);
    ASSERT_TRUE(first.waitListening());
    const std::string addr = "127.0.0.1:" + std::to_string(first.port());
    Daemon second(panel, {{"NODE_API_ADDR", addr}});
    EXPECT_EQ(second.waitExit(), 1);
    EXPECT_EQ(entries(second.log()),
              (std::vector<std::string>{"ingress active node API listening on https://" + addr,
                                        "listen tcp " + addr + ": Address already in use"}));
  }
}

}  // namespace
}  // namespace ingress::test
