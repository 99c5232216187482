/*
 * Checks statusReason against a table of codes and exact phrases, where an empty phrase means that
 * the code must have none.
 */
#include "core/http_status.h"

#include <gtest/gtest.h>

namespace ingress {
namespace {

TEST(StatusReason, RegisteredCodesHaveTheirPhraseOthersNone) {
  struct Case {
    int status;
    std::string_view phrase;
  };
  for (const Case& c :
       {// what the node API itself sends
        Case{200, "OK"}, Case{301, "Moved Permanently"}, Case{400, "Bad Request"},
        Case{401, "Unauthorized"}, Case{404, "Not Found"},
        Case{431, "Request Header Fields Too Large"}, Case{500, "Internal Server Error"},
        // rarer registered codes
        Case{103, "Early Hints"}, Case{226, "IM Used"}, Case{413, "Content Too Large"},
        Case{421, "Misdirected Request"}, Case{422, "Unprocessable Content"},
        Case{425, "Too Early"}, Case{451, "Unavailable For Legal Reasons"},
        Case{511, "Network Authentication Required"},
        // unused, unassigned or out of range
        Case{306, ""}, Case{418, ""}, Case{420, ""}, Case{509, ""}, Case{599, ""}, Case{0, ""},
        Case{99, ""}, Case{600, ""}, Case{-404, ""}}) {
    // The loop goes on after a mismatch, and the streamed status tells which row failed.
    EXPECT_EQ(statusReason(c.status), c.phrase) << c.status;
  }
}

}  // namespace
}  // namespace ingress
