/*
 * Pins down which header values pass the token check, the exact bytes of a refusal, and how the
 * shared envelope writer orders, escapes and defaults its members.
 */
#include "api/auth.h"

#include <gtest/gtest.h>

#include "api/envelope.h"

namespace ingress {
namespace {

TEST(Auth, AcceptsOnlyTheExactBearerValue) {
  // The lengths agree here, so only the empty-token check refuses it.
  EXPECT_FALSE(authorizedByPanel("", "Bearer "));
  struct Case {
    const char* value;
    bool ok;
  };
  // "bearer s3cret" and "Bearer S3CRET" have the right 13 characters and fail on content; the
  // other rejected values already fail on length.
  for (const Case& c :
       {Case{"Bearer s3cret", true}, Case{"bearer s3cret", false}, Case{"Bearer  s3cret", false},
        Case{"Bearer s3cre", false}, Case{"Bearer s3crett", false}, Case{"Bearer S3CRET", false},
        Case{"s3cret", false}, Case{"", false}, Case{"Basic s3cret", false}}) {
    EXPECT_EQ(authorizedByPanel("s3cret", c.value), c.ok) << c.value;
  }
}

TEST(Auth, RefusalIsTheUnauthorizedEnvelope) {
  Request r;
  r.authorization = "Bearer x";
  Response w;
  EXPECT_FALSE(requirePanelAuth("t", r, w));
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.contentType, "application/json");
  EXPECT_EQ(w.body,
            "{\"data\":null,\"error\":{\"code\":\"unauthorized\"},\"message\":\"unauthorized\","
            "\"status\":\"failed\",\"task_id\":\"\"}\n");
  // The same request with the right token must leave a fresh response untouched, its status still
  // 0.
  r.authorization = "Bearer t";
  Response ok;
  EXPECT_TRUE(requirePanelAuth("t", r, ok));
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.contentType, "");
}

TEST(Envelope, WritesMembersInKeyOrderWithEscapes) {
  Response w;
  // The keys are given as z, a, m and must come out as a, m, z.
  const json::Object data{{"z", 1}, {"a", "<b>&"}, {"m", json::Object{}}};
  // No status is given, so this also checks that it defaults to success.
  writeNodeResponse(w, {.message = "line\u2028two", .taskID = "t<1>", .data = &data});
  EXPECT_EQ(
      w.body,
      "{\"data\":{\"a\":\"\\u003cb\\u003e\\u0026\",\"m\":{},\"z\":1},\"error\":null,"
      "\"message\":\"line\\u2028two\",\"status\":\"success\",\"task_id\":\"t\\u003c1\\u003e\"}\n");
  EXPECT_EQ(w.contentType, "application/json");
  EXPECT_EQ(w.statusOrOK(), 200);

  // A content type set beforehand must survive the writer.
  Response typed;
  typed.contentType = "text/plain";
  // An empty error object is written as {}, while the absent data becomes null.
  const json::Object empty;
  writeNodeResponse(typed, {.status = EnvelopeStatus::kFailed, .error = &empty});
  EXPECT_EQ(typed.contentType, "text/plain");
  EXPECT_EQ(
      typed.body,
      "{\"data\":null,\"error\":{},\"message\":\"\",\"status\":\"failed\",\"task_id\":\"\"}\n");
}

}  // namespace
}  // namespace ingress
