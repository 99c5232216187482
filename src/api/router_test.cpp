/*
 * Checks route choice, redirects, path cleaning and percent-decoding, the first two against one
 * small shared set of routes.
 */
#include "api/router.h"

#include <gtest/gtest.h>

namespace ingress {
namespace {

// The handlers do nothing, because the tests look only at which pattern was chosen. With "/"
// registered, a path that fits no other pattern still finds a route.
Router table() {
  Router r;
  for (const char* p : {"/v1/ssl/configure", "/v1/health", "/v1/tasks/", "/"}) {
    r.add(
        p, [](const Request&, Response&) {}, Dispatch::kInline);
  }
  return r;
}

TEST(Router, MatchesExactSubtreeAndCatchAll) {
  const Router r = table();
  struct Case {
    const char* path;
    const char* pattern;
  };
  // "/v1/health/" falls to "/" because a pattern without a trailing slash matches only itself.
  // Case counts too, so "/V1/HEALTH" also ends at the catch-all.
  for (const Case& c :
       {Case{"/v1/health", "/v1/health"}, Case{"/v1/health/", "/"}, Case{"/v1/healthz", "/"},
        Case{"/v1/tasks/", "/v1/tasks/"}, Case{"/v1/tasks/t1/ack/more", "/v1/tasks/"},
        Case{"/", "/"}, Case{"/V1/HEALTH", "/"}, Case{"/v1/ssl/configure", "/v1/ssl/configure"}}) {
    SCOPED_TRACE(c.path);
    const auto d = r.resolve(c.path, "");
    EXPECT_FALSE(d.redirect);
    ASSERT_NE(d.route, nullptr);
    EXPECT_EQ(d.route->pattern, c.pattern);
  }
}

TEST(Router, RedirectsToCleanFormAndToSubtree) {
  const Router r = table();
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  };
  // "/v1/tasks" is already clean and is redirected by the subtree check, whereas "/v1/tasks//" is
  // redirected by cleaning alone. In "/a b/../c d" the first element is dropped and the remaining
  // space is encoded as "%20".
  for (const Case& c :
       {Case{"/v1/tasks", "", "/v1/tasks/"}, Case{"/v1/tasks", "a=1&b", "/v1/tasks/?a=1&b"},
        Case{"//v1/health", "", "/v1/health"}, Case{"/v1/./health", "q", "/v1/health?q"},
        Case{"/v1/tasks/a/../b/", "", "/v1/tasks/b/"}, Case{"/..", "", "/"},
        Case{"/v1/tasks//", "", "/v1/tasks/"}, Case{"/a b/../c d", "", "/c%20d"},
        Case{"/x\r\ny", "", ""}}) {
    SCOPED_TRACE(c.path);
    const auto d = r.resolve(c.path, c.query);
    if (*c.location == '\0') {
      EXPECT_FALSE(d.redirect);  // already clean: no redirect, whatever its bytes
      continue;
    }
    ASSERT_TRUE(d.redirect);
    EXPECT_EQ(*d.redirect, c.location);
  }
}

TEST(Router, CleanRequestPath) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Going above the root stays at the root, so "/a/../../b" gives "/b". A final "." or ".." does
  // not count as a trailing slash: "/a/b/.." gives "/a", but "/a/b/../" gives "/a/".
  for (const Case& c : {Case{"", "/"}, Case{"a/b", "/a/b"}, Case{"/a//b/", "/a/b/"},
                        Case{"/a/./b/.", "/a/b"}, Case{"/a/../../b", "/b"}, Case{"/./", "/"},
                        Case{"/a/b/..", "/a"}, Case{"/a/b/../", "/a/"}}) {
    EXPECT_EQ(cleanRequestPath(c.in), c.out) << c.in;
  }
}

TEST(Router, DecodesPercentEscapes) {
  EXPECT_EQ(decodeRequestPath("/v1/tasks/a%2Fb%20c"), "/v1/tasks/a/b c");
  EXPECT_EQ(decodeRequestPath("/%41%6a"), "/Aj");
  // The explicit length 2 keeps the null byte in the expected string; without it the string would
  // end after the slash.
  EXPECT_EQ(decodeRequestPath("/%00"), std::string("/\0", 2));
  // The first two end before both digits are there; the other two contain a character that is not
  // a hex digit.
  for (const char* bad : {"/%", "/%4", "/%zz", "/%4g"}) EXPECT_FALSE(decodeRequestPath(bad)) << bad;
}

}  // namespace
}  // namespace ingress
