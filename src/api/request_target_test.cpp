/*
 * Runs a table of targets through splitTarget and compares both halves, or expects a refusal.
 */
#include "api/request_target.h"

#include <gtest/gtest.h>

namespace ingress {
namespace {

TEST(RequestTarget, SplitsPathAndQuery) {
  struct Case {
    const char* target;
    const char* path;  // nullptr: refused
    const char* query;
  };
  for (const Case& c : {
           // Only the first question mark splits, so "/a?b?c" has the query "b?c". Escapes stay as
           // they are: "%3F" does not count as a separator.
           Case{"/v1/health", "/v1/health", ""},
           Case{"/v1/tasks/t1?x=1", "/v1/tasks/t1", "x=1"},
           Case{"/?", "/", ""},
           Case{"/a?b?c", "/a", "b?c"},
           Case{"/%2F?%3F", "/%2F", "%3F"},
           Case{"http://node:9443/v1/health?q", "/v1/health", "q"},
           Case{"HTTPS://node/v1/health", "/v1/health", ""},
           Case{"https://node", "/", ""},
           Case{"https://node?q=1", "/", "q=1"},
           Case{"http://", "/", ""},
           Case{"*", nullptr, ""},
           Case{"", nullptr, ""},
           Case{"v1/health", nullptr, ""},
           Case{"ftp://node/x", nullptr, ""},
       }) {
    SCOPED_TRACE(c.target);
    const auto split = splitTarget(c.target);
    // Continuing keeps a refused case away from the dereferences below; its query column is not
    // looked at.
    if (c.path == nullptr) {
      EXPECT_FALSE(split.has_value());
      continue;
    }
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->first, c.path);
    EXPECT_EQ(split->second, c.query);
  }
}

}  // namespace
}  // namespace ingress
