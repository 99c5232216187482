// The site routes against a recorder: which file cleanup removes, and what follows.
#include "site/routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "site/sync.h"
#include "support/answers.h"
#include "support/recording_host.h"

namespace ingress {
namespace {

using test::RecordingHost;
using Calls = std::vector<std::string>;

// The last two rows each lack one of the two conditions handleCleanup asks for, so neither the
// file nor the web server is touched. The answer is the same in all rows.
TEST(Cleanup, RemovesTheSiteFileThenRestartsAndAlwaysAccepts) {
  const std::string remove = R"({"app_id":"shop","remove_app_config":true})";
  const Calls removeAndRestart = {"remove /sites/shop.conf", "run systemctl restart sevlo"};
  struct Case {
    std::string name;
    std::string body;
    bool present;                           // /sites/shop.conf exists before
    std::optional<HostCommandRun> restart;  // nullopt: the restart succeeds
    Calls calls;
  };
  const Case cases[] = {
      {"present: removed, then a restart", remove, true, std::nullopt, removeAndRestart},
      // A missing file is not a failure: the restart still follows.
      {"missing: still a restart", remove, false, std::nullopt, removeAndRestart},
      {"failed restart: still accepted", remove, true, HostCommandRun{fail("exit status 1"), "", 1},
       removeAndRestart},
      {"not asked to remove: nothing", R"({"app_id":"shop"})", true, std::nullopt, {}},
      {"no app_id: nothing", R"({"remove_app_config":true})", true, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    // Placing the file is not among the recorded calls; the expected lists begin with the removal.
    if (c.present) host.addFile("/sites/shop.conf", "site\n");
    if (c.restart) host.scriptRun("systemctl", *c.restart);
    Response w;

    const NodeSettings cfg{.configDir = "/sites"};
    WebServer web(cfg, host);
    // Returns only after the restart that follows a removal, so the calls can be compared right
    // away.
    handleCleanup(cfg, host, web, Request{.body = c.body}, w);

    EXPECT_EQ(w.body, test::kCleanupAccepted);
    EXPECT_EQ(host.calls(), c.calls);
    // The file survives only where it existed and no call was expected. After the failed restart
    // it must still be gone: that failure does not bring it back.
    EXPECT_EQ(host.file("/sites/shop.conf").has_value(), c.present && c.calls.empty());
  }
}

}  // namespace
}  // namespace ingress
