// A full disk under the site directory and the task file: a failed write leaves the old file
// whole and nothing behind, and no answer reports work that did not reach the disk. Each test
// mounts a small tmpfs of its own, so these tests need root (as the certbot ones do).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "support/answers.h"
#include "support/e2e.h"
#include "tasks/task_file.h"

namespace ingress::test {
namespace {

// A tmpfs of 1 MiB at a folder of its own, unmounted again at the end.
class SmallDisk {
 public:
  SmallDisk() {
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
    if (!mounted_) failure_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& failure() const { return failure_; }
  std::string operator/(std::string_view name) const { return dir_ / name; }

  // Takes every free byte but `leave` (whole pages); true when the disk was full.
  bool fill(std::size_t leave = 0) {
    const std::string reserve = dir_ / "reserve";
    if (leave > 0) writeText(reserve, std::string(leave, 'r'), 0600);
    const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return false;
    const std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, "f", 1) > 0) {
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    if (leave > 0) std::filesystem::remove(reserve);
    return full;
  }
  void free() { std::filesystem::remove(dir_ / "filler"); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string failure_;
};

// The random part of a unique temporary name as XXXXXX.
std::string masked(const std::string& text) {
  static const std::regex kUnique(R"((\.tamrel-[a-z]+-)[A-Za-z0-9]{20})");
  return std::regex_replace(text, kUnique, "$1XXXXXX");
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(disk_.mounted()) << "mounting a tmpfs needs root: " << disk_.failure();
  }
  void start(Env env = {}) {
    env["SEVLO_CONFIG_DIR"] = disk_ / "sevlo/sites-enabled";
    daemon_ = std::make_unique<Daemon>(panel_, env);
    ASSERT_TRUE(daemon_->waitListening()) << daemon_->log();
  }
  HTTPResult call(std::string_view method, std::string_view target, std::string_view body = {}) {
    auto r = request(daemon_->port(), method, target, panel_.token(), body);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(HTTPResult{});
  }
  std::string restarts() const {
    const std::string path = daemon_->recordDir() + "/systemctl.calls";
    return pathExists(path) ? readText(path) : "";
  }

  SmallDisk disk_;
  DevPanel panel_;
  std::unique_ptr<Daemon> daemon_;
};

std::string siteBody(int extraNames) {
  std::string domains = R"("shop.example.com")";
  for (int i = 0; i < extraNames; ++i) {
    domains += ",\"host-" + std::to_string(i) + ".shop.example.com\"";
  }
  return R"({"app_id":"shop","domain":"example.com","domains":[)" + domains +
         R"(],"compute_private_ip":"10.0.0.7","local_port":3000})";
}

TEST_F(FullDisk, ASiteWriteThatFailsKeepsTheOldFileWhole) {
  start();
  const std::string dir = disk_ / "sevlo/sites-enabled";
  const std::string file = dir + "/shop.conf";
  ASSERT_EQ(call("POST", "/v1/ingress/configure", siteBody(0)).body, kConfigured);
  const std::string before = readText(file);
  ASSERT_EQ(restarts(), "restart\tsevlo\t\n");

  // A text several pages long, so that no page the old file frees could hold it.
  ASSERT_TRUE(disk_.fill());
  const HTTPResult r = call("POST", "/v1/ingress/configure", siteBody(400));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(masked(r.body), failedWithMessage("write Sevlo config failed: write " + dir +
                                              "/.tamrel-tmp-XXXXXX: No space left on device"));
  EXPECT_EQ(readText(file), before);
  EXPECT_EQ(fileMode(file), 0640u);
  EXPECT_EQ(namesIn(dir), std::set<std::string>{"shop.conf"});
  // No restart follows the failed write.
  EXPECT_EQ(restarts(), "restart\tsevlo\t\n");

  disk_.free();
  EXPECT_EQ(call("POST", "/v1/ingress/configure", siteBody(400)).body, kConfigured);
  EXPECT_NE(readText(file).find(" host-399.shop.example.com;\n"), std::string::npos);
  EXPECT_EQ(restarts(), "restart\tsevlo\t\nrestart\tsevlo\t\n");
}

TEST_F(FullDisk, AnAcknowledgementThatIsNotSavedAnswersFailedAndKeepsTheTask) {
  const std::string taskFile = disk_ / "sevlo/tasks.json";
  std::filesystem::create_directories(disk_ / "sevlo");
  writeText(taskFile,
            R"({"tasks": {"t1": {"task_id": "t1", "status": "completed"},)"
            R"( "t2": {"task_id": "t2", "status": "completed"}}})",
            0640);
  start();
  const std::string t1 =
      "{\"data\":null,\"error\":null,\"message\":\"task completed\",\"status\":\"success\","
      "\"task_id\":\"t1\"}\n";
  const std::string saved = readText(taskFile);

  ASSERT_TRUE(disk_.fill());
  const std::string notSaved =
      failedWithMessage("task acknowledgement not saved: write " + disk_ / "sevlo" +
                        "/.tamrel-tmp-XXXXXX: No space left on device");
  for (const std::string id : {"t1", "unknown"}) {
    SCOPED_TRACE(id);
    const HTTPResult r = call("POST", "/v1/tasks/" + id + "/ack");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(masked(r.body), notSaved);
  }
  // Memory and file agree: the task is still there.
  EXPECT_EQ(call("GET", "/v1/tasks/t1").body, t1);
  EXPECT_EQ(readText(taskFile), saved);
  EXPECT_EQ(namesIn(disk_ / "sevlo"), std::set<std::string>{"tasks.json"});

  disk_.free();
  EXPECT_EQ(call("POST", "/v1/tasks/t1/ack").body, kAcknowledged);
  EXPECT_EQ(call("GET", "/v1/tasks/t1").body, kTaskNotFound);
  const DecodedTaskFile decoded = decodeTaskFile(readText(taskFile));
  ASSERT_TRUE(decoded.tasks.has_value());
  EXPECT_EQ(decoded.tasks->size(), 1u);
  EXPECT_TRUE(decoded.tasks->contains("t2"));
}

// openssl exits 0 on a full disk beside a certificate it could not write: the renewal checks
// what it made, answers failed, and the old pair stays in place, whole and matching.
TEST_F(FullDisk, ARenewalOnAFullDiskAnswersFailedAndKeepsTheOldPair) {
  const std::string certs = disk_ / "certs";
  start({{"SELF_SIGNED_CERT_DIR", certs}});
  const std::string renew = R"({"domain":"k.test"})";
  const std::string regenerated = "\"message\":\"self-signed certificate regenerated\"";
  ASSERT_NE(call("POST", "/v1/ssl/renew-self-signed", renew).body.find(regenerated),
            std::string::npos);
  const std::string key = readText(certs + "/k.test.key");
  const std::string cert = readText(certs + "/k.test.crt");
  ASSERT_EQ(restarts(), "restart\tsevlo\t\n");

  // One page left: the openssl configuration's replacement takes it and gives it back, the new
  // key takes it, and nothing is left for the certificate.
  ASSERT_TRUE(disk_.fill(4096));
  const HTTPResult r = call("POST", "/v1/ssl/renew-self-signed", renew);
  EXPECT_EQ(r.body, failedWithMessage("generate self-signed certificate failed: openssl exited 0, "
                                      "but the new certificate is empty"));
  EXPECT_EQ(readText(certs + "/k.test.key"), key);
  EXPECT_EQ(readText(certs + "/k.test.crt"), cert);
  EXPECT_EQ(namesIn(certs),
            (std::set<std::string>{"k.test.crt", "k.test.key", "k.test.openssl.cnf"}));
  EXPECT_EQ(restarts(), "restart\tsevlo\t\n");

  disk_.free();
  EXPECT_NE(call("POST", "/v1/ssl/renew-self-signed", renew).body.find(regenerated),
            std::string::npos);
  EXPECT_NE(readText(certs + "/k.test.crt"), cert);
  EXPECT_EQ(commandOutput("openssl x509 -noout -pubkey -in " + certs + "/k.test.crt"),
            commandOutput("openssl pkey -pubout -in " + certs + "/k.test.key"));
}

}  // namespace
}  // namespace ingress::test
