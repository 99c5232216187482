#include "api/answer_plan.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "api/response_text.h"

namespace ingress {
namespace {

// "/open" without a gate, "/v1/tasks/" and "/" behind a gate that wants "Bearer t" and
// "/broken" behind one that throws.
Router table() {
  Router r;
  const Handler none = [](const Request&, Response&) {};
  const Gate token = [](const Request& head, Response& w) {
    if (head.authorization == "Bearer t") return true;
    w.status = 401;
    return false;
  };
  r.add("/open", none, Dispatch::kInline);
  r.add("/v1/tasks/", none, Dispatch::kBlocking, token);
  r.add("/broken", none, Dispatch::kInline,
        [](const Request&, Response&) -> bool { throw std::runtime_error("gate"); });
  r.add("/", none, Dispatch::kInline, token);
  return r;
}

TEST(AnswerPlan, DecidesBeforeTheBody) {
  const Router router = table();
  struct Case {
    const char* target;
    const char* authorization;
    int fixed;          // status of the fixed answer; 0: the route's handler answers
    const char* route;  // the pattern that answers, when no fixed answer
    bool refused;
    const char* location;  // of a redirect
  };
  for (const Case& c : {
           Case{"/open?x", "", 0, "/open", false, nullptr},
           Case{"/v1/tasks/t1", "Bearer t", 0, "/v1/tasks/", false, nullptr},
           Case{"/v1/tasks/t1", "", 401, nullptr, true, nullptr},
           Case{"/elsewhere", "", 401, nullptr, true, nullptr},
           Case{"/broken", "Bearer t", 500, nullptr, true, nullptr},
           Case{"/v1/tasks?a=b", "", 301, nullptr, false, "/v1/tasks/?a=b"},
           Case{"//v1/./health", "", 301, nullptr, false, "/v1/health"},
           Case{"/a%zz", "Bearer t", 400, nullptr, false, nullptr},
           Case{"*", "Bearer t", 400, nullptr, false, nullptr},
       }) {
    SCOPED_TRACE(c.target);
    Request req;
    req.authorization = c.authorization;
    const Plan p = plan(router, c.target, req);
    EXPECT_EQ(p.refused, c.refused);
    // Only a gate that let the request on admits it.
    EXPECT_EQ(p.admitted, c.fixed == 0 && std::string_view(c.route) != "/open");
    if (c.fixed == 0) {
      EXPECT_FALSE(p.fixed.has_value());
      ASSERT_NE(p.route, nullptr);
      EXPECT_EQ(p.route->pattern, c.route);
      continue;
    }
    ASSERT_TRUE(p.fixed.has_value());
    // A refused request names the route it matched.
    EXPECT_EQ(p.route != nullptr, c.refused);
    EXPECT_EQ(p.fixed->status, c.fixed);
    if (c.location != nullptr) {
      ASSERT_EQ(p.fixed->headers.size(), 1u);
      EXPECT_EQ(p.fixed->headers[0].first, "Location");
      EXPECT_EQ(p.fixed->headers[0].second, c.location);
    }
  }
}

// A body is kept only for a route's handler; a guest answered before the handler is not
// read at all (and closes), a connection that has shown the token reads and drops it, and a
// refused request is never read.
TEST(AnswerPlan, BodyIsReadOnlyAsFarAsTheAnswerNeeds) {
  const Router router = table();
  struct Case {
    const char* target;
    const char* authorization;
    bool guest;
    BodyRead read;
  };
  for (const Case& c : {
           Case{"/v1/tasks/t1", "Bearer t", true, BodyRead::kKeep},
           Case{"/open", "", true, BodyRead::kKeep},
           Case{"/v1/tasks/t1", "", true, BodyRead::kNone},
           Case{"/v1/tasks/t1", "", false, BodyRead::kNone},
           Case{"/broken", "Bearer t", false, BodyRead::kNone},
           Case{"//v1/tasks/t1", "Bearer t", true, BodyRead::kNone},
           Case{"//v1/tasks/t1", "", false, BodyRead::kDrop},
           Case{"/a%zz", "Bearer t", true, BodyRead::kNone},
           Case{"/a%zz", "", false, BodyRead::kDrop},
       }) {
    SCOPED_TRACE(std::string(c.target) + (c.guest ? ", guest" : ", trusted"));
    Request req;
    req.authorization = c.authorization;
    EXPECT_EQ(bodyRead(plan(router, c.target, req), c.guest), c.read);
  }
}

TEST(AnswerPlan, FillsPathAndQuery) {
  Request req;
  req.authorization = "Bearer t";
  const Plan p = plan(table(), "https://node/v1/tasks/a%20b?x=%41", req);
  ASSERT_NE(p.route, nullptr);
  EXPECT_EQ(req.path, "/v1/tasks/a b");
  EXPECT_EQ(req.rawQuery, "x=%41");
}

TEST(AnswerPlan, PlainAnswerIsTextWithANewline) {
  const Response w = plainAnswer(404, "404 page not found");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_TRUE(w.headers.empty());
}

}  // namespace
}  // namespace ingress
