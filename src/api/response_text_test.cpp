/*
 * Compares the complete text of an answer, byte for byte, across versions, keep-alive choices and
 * body handling.
 */
#include "api/response_text.h"

#include <gtest/gtest.h>

namespace ingress {
namespace {

TEST(ResponseText, HeadFramingAndBody) {
  // The status is left unset, so the expected "200 OK" also covers the default that statusOrOK
  // supplies.
  Response json;
  json.contentType = "application/json";
  json.body = "{}\n";
  Response redirect;
  redirect.status = 301;
  redirect.headers = {{"Location", "/v1/tasks/"}};
  Response repeated;
  // For a code without a phrase the space after the digits must remain, hence "HTTP/1.1 599 "
  // before the line end.
  repeated.status = 599;
  repeated.headers = {{"X-A", "1"}, {"X-B", "2"}};

  struct Case {
    const char* name;
    // A reference, so the responses above have to outlive the table.
    const Response& w;
    unsigned version;
    bool keepAlive;
    bool headOnly;
    std::string want;
  };
  const std::string jsonHead = "Content-Type: application/json\r\n";
  // A Connection line is expected only where the choice departs from the version's default:
  // closing on 1.1, keep-alive on 1.0. The length 3 counts the body's two braces and its newline.
  const Case cases[] = {
      {"1.1 keep-alive", json, 11, true, false,
       "HTTP/1.1 200 OK\r\n" + jsonHead + "Content-Length: 3\r\n\r\n{}\n"},
      {"1.1 closing", json, 11, false, false,
       "HTTP/1.1 200 OK\r\n" + jsonHead + "Connection: close\r\nContent-Length: 3\r\n\r\n{}\n"},
      {"1.0 keep-alive", json, 10, true, false,
       "HTTP/1.0 200 OK\r\n" + jsonHead +
           "Connection: keep-alive\r\nContent-Length: 3\r\n\r\n{}\n"},
      {"1.0 closing", json, 10, false, false,
       "HTTP/1.0 200 OK\r\n" + jsonHead + "Content-Length: 3\r\n\r\n{}\n"},
      {"HEAD: the length GET would get, no body", json, 11, true, true,
       "HTTP/1.1 200 OK\r\n" + jsonHead + "Content-Length: 3\r\n\r\n"},
      {"redirect without a body", redirect, 11, true, false,
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /v1/tasks/\r\nContent-Length: 0\r\n\r\n"},
      {"headers in order; no reason for an unknown status", repeated, 11, true, false,
       "HTTP/1.1 599 \r\nX-A: 1\r\nX-B: 2\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(responseText(c.w, c.version, c.keepAlive, c.headOnly), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ingress
