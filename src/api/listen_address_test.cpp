/*
 * Checks the listen address parser against tables of texts: accepted ones by the host and port
 * they give, refused ones by the exact error message, so a change of wording fails here too.
 */
#include "api/listen_address.h"

#include <gtest/gtest.h>

namespace ingress {
namespace {

TEST(ListenAddress, ParsesTheThreeForms) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  };
  // Ports 0 and 65535 are the two ends of the range; an IPv6 host comes out without its brackets.
  for (const Case& c : {Case{":9443", "", 9443}, Case{"127.0.0.1:8443", "127.0.0.1", 8443},
                        Case{"[::1]:1", "::1", 1}, Case{"localhost:0", "localhost", 0},
                        Case{"[::]:65535", "::", 65535}}) {
    auto a = parseListenAddress(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

TEST(ListenAddress, RefusesWithTheReason) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The message repeats the text as given, so `h:` yields `h::`, its own colon and then the
  // separator.
  for (const Case& c : {Case{":70000", "listen tcp :70000: invalid port \"70000\""},
                        Case{"host", "listen tcp host: missing port in address"},
                        Case{"::1:80", "listen tcp ::1:80: too many colons in address"},
                        Case{"[::1:80", "listen tcp [::1:80: missing ']' in address"},
                        Case{"h:", "listen tcp h:: invalid port \"\""},
                        Case{"h:-1", "listen tcp h:-1: invalid port \"-1\""},
                        Case{"h:8x", "listen tcp h:8x: invalid port \"8x\""}}) {
    auto a = parseListenAddress(c.text);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().message(), c.message);
  }
}

}  // namespace
}  // namespace ingress
