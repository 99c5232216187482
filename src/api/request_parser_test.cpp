/*
 * Drives the request parser as a reading server would: bytes go into a buffer, the parser takes
 * some from its front, and the rest stays there for the next call. Tables of requests are cut into
 * pieces of different sizes and checked for the outcome, the body kept and the bytes left over.
 * Some rows also bound how many bytes may be handed over before a refusal, which shows that an
 * endless header or framing line is not collected first.
 */
#include "api/request_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ingress {
namespace {

using Outcome = RequestParser::Outcome;

struct Fed {
  Outcome outcome = Outcome::kNeedMore;
  std::string body;
  std::size_t given = 0;  // bytes handed over before the outcome (the caller's read total)
  std::string left;       // bytes not taken, as the caller's buffer holds them
};

// Feeds `input` in pieces of `piece` bytes, the way the server reads: unused bytes stay in
// front of the next piece; the header outcome is passed over to read the body.
Fed feed(RequestParser& p, const std::string& input, std::size_t piece = 16 * 1024) {
  // The first put sees an empty buffer and has to ask for more.
  Fed run;
  std::string buffer;
  while (true) {
    std::size_t used = 0;
    run.outcome = p.put(buffer, used);
    buffer.erase(0, used);
    // Put again before adding bytes: the piece that ended the header may already hold the body, or
    // all of it.
    if (run.outcome == Outcome::kHeaderDone) continue;
    // Running out of input also ends the loop, with NeedMore as the outcome, so a parser that
    // wrongly keeps waiting fails the test instead of hanging it.
    if (run.outcome != Outcome::kNeedMore || run.given == input.size()) break;
    const std::size_t n = std::min(piece, input.size() - run.given);
    buffer.append(input, run.given, n);
    run.given += n;
  }
  run.body = p.body();
  // Holds only bytes that were handed over; input after `given` is not in it.
  run.left = buffer;
  return run;
}

// Each default line is 5 bytes with its line end. The blank line that ends a header is left to the
// caller.
std::string fields(int count, const std::string& line = "a:b") {
  std::string out;
  for (int i = 0; i < count; ++i) out += line + "\r\n";
  return out;
}

TEST(RequestParser, OutcomesAndTheBytesTheyHold) {
  // Small caps keep the inputs short, and each one can be passed without reaching another first.
  const RequestLimits small{.maxHeaderBytes = 4096,
                            .maxTargetBytes = 1024,
                            .maxHeaderFields = 100,
                            .maxBodyBytes = 10,
                            .maxFramingBytes = 64};
  // The target is the slash and 1024 letters, 1025 bytes, one more than the cap.
  const std::string longTarget = "GET /" + std::string(1024, 'a');
  const std::string post = "POST /x HTTP/1.1\r\nHost: h\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string input;
    std::size_t piece;
    Outcome outcome;
    std::string body;
    // Pieces are handed over whole, so a bound has to leave room past the byte that decides. The
    // target in parts passes its cap at byte 1029 (4 for the method and space, then 1025), which
    // pieces of 64 reach at 1088, within 1152. Rows with 1 << 20 do not test how early the outcome
    // comes.
    std::size_t maxGiven;  // the outcome came before more than this was handed over
    std::string left = "";
  };
  const std::vector<Case> cases{
      {"no body", "GET / HTTP/1.1\r\n\r\n", 4, Outcome::kDone, "", 1 << 20},
      {"the field cap", "GET / HTTP/1.1\r\n" + fields(100) + "\r\n", 7, Outcome::kDone, "",
       1 << 20},
      {"one field more, whole", "GET / HTTP/1.1\r\n" + fields(101) + "\r\n", 1 << 20,
       Outcome::kTooLarge, "", 1 << 20},
      // Without the line count the whole megabyte would be held before the fields were parsed.
      {"a flood of fields in parts", "GET / HTTP/1.1\r\n" + fields(200'000) + "\r\n", 64,
       Outcome::kTooLarge, "", 1024},
      {"header beyond its bytes", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'v') + "\r\n\r\n",
       256, Outcome::kTooLarge, "", 4096 + 512},
      {"target of the cap", "GET /" + std::string(1023, 'a') + " HTTP/1.1\r\n\r\n", 100,
       Outcome::kDone, "", 1 << 20},
      {"target beyond the cap, whole", longTarget + " HTTP/1.1\r\nHost: h\r\n\r\n", 1 << 20,
       Outcome::kTargetTooLong, "", 1 << 20},
      // Refused once the bytes show it, long before the header's own limit.
      {"target beyond the cap in parts", longTarget + std::string(100'000, 'a'), 64,
       Outcome::kTargetTooLong, "", 1024 + 64 + 64},
      {"target beyond the cap, header without end",
       longTarget + " HTTP/1.1\r\nX: " + std::string(2000, 'v'), 64, Outcome::kTargetTooLong, "",
       1024 + 64 + 64},
      {"not HTTP/1.x", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 1 << 20, Outcome::kMalformed, "",
       1 << 20},
      {"body of the cap", post + "Content-Length: 10\r\n\r\n0123456789", 5, Outcome::kDone,
       "0123456789", 1 << 20},
      {"body beyond the cap", post + "Content-Length: 12\r\n\r\n0123456789ab", 1 << 20,
       Outcome::kBodyFull, "0123456789", 1 << 20, "ab"},
      {"chunked with extensions and trailer",
       chunked + "3;a=b\r\nabc\r\n2\r\nde\r\n0\r\nT: v\r\n\r\n", 3, Outcome::kDone, "abcde",
       1 << 20},
      {"chunk-size line without end", chunked + "1;" + std::string(1 << 20, 'x'), 16,
       Outcome::kMalformed, "", 256},
      {"trailer block without end", chunked + "0\r\n" + fields(100'000), 16, Outcome::kMalformed,
       "", 256},
      {"broken chunk size", chunked + "zz\r\n", 1 << 20, Outcome::kMalformed, "", 1 << 20},
      {"pipelined: the next request stays", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       1 << 20, Outcome::kDone, "", 1 << 20, "GET /b HTTP/1.1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser p(small);
    const Fed run = feed(p, c.input, c.piece);
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_EQ(run.body, c.body);
    EXPECT_LE(run.given, c.maxGiven) << "bytes handed over before the outcome";
    // Only here do the leftover bytes have a meaning, as the next request or the unread body;
    // after a refusal nothing is expected of them.
    if (c.outcome == Outcome::kDone || c.outcome == Outcome::kBodyFull) {
      EXPECT_EQ(run.left, c.left);
    }
    // A final outcome stays, taking nothing more.
    std::size_t used = 1;
    // `used` goes in as 1, so the 0 checked next shows that put sets it even when it takes
    // nothing.
    EXPECT_EQ(p.put("more", used), c.outcome);
    EXPECT_EQ(used, 0u);
  }
}

// A body is framed by "chunked" alone or by its length; every other Transfer-Encoding is
// refused, so no reading of it can leave body bytes to be taken as the next request.
TEST(RequestParser, TransferEncodingIsChunkedAloneOrRefused) {
  const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\n";
  // The leading line end closes the header, so each row's fields must end with their own.
  const std::string body = "\r\n5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string fields;
    Outcome outcome;
  };
  // The accepted rows differ only in letter case and surrounding blanks. With gzip and then
  // chunked in two fields, the last value alone would pass, so it is the count of fields that
  // refuses it. The last two rows pair chunked with a length in either order; the parser's own
  // hooks do not look at Content-Length, so that refusal comes from Beast.
  for (const Case& c : {
           Case{"Transfer-Encoding: chunked\r\n", Outcome::kDone},
           Case{"Transfer-Encoding: CHUNKED\r\n", Outcome::kDone},
           Case{"Transfer-Encoding:  chunked \r\n", Outcome::kDone},
           Case{"Transfer-Encoding: chunked, identity\r\n", Outcome::kMalformed},
           Case{"Transfer-Encoding: identity\r\n", Outcome::kMalformed},
           Case{"Transfer-Encoding: gzip, chunked\r\n", Outcome::kMalformed},
           Case{"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", Outcome::kMalformed},
           Case{"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
                Outcome::kMalformed},
           Case{"Transfer-Encoding: chunked,\r\n", Outcome::kMalformed},
           Case{"Transfer-Encoding: \"chunked\"\r\n", Outcome::kMalformed},
           Case{"Transfer-Encoding: chunked;q=1\r\n", Outcome::kMalformed},
           Case{"Transfer-Encoding:\r\n", Outcome::kMalformed},
           Case{"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", Outcome::kMalformed},
           Case{"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", Outcome::kMalformed},
       }) {
    SCOPED_TRACE(c.fields);
    RequestParser p(RequestLimits{});
    std::string request = head;
    request.append(c.fields).append(body);
    const Fed run = feed(p, request);
    EXPECT_EQ(run.outcome, c.outcome);
    if (c.outcome == Outcome::kDone) {
      EXPECT_EQ(run.body, "hello");
      // Nothing left means the last chunk and the blank line after it were taken too, not just the
      // five body bytes.
      EXPECT_EQ(run.left, "");
    }
  }
}

TEST(RequestParser, KeepsWhatTheServerUses) {
  RequestParser p(RequestLimits{});
  // Fed one byte at a time, so every element is cut at every place. The second Authorization field
  // and the one in the trailer are there to be ignored: the first value wins, and trailer fields
  // are not kept.
  const Fed run = feed(p,
                       "POST /v1/tasks/a?b=c HTTP/1.1\r\nHost: h\r\n"
                       "Authorization:  Bearer first \r\nAuthorization: Bearer second\r\n"
                       "Expect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "0\r\nAuthorization: Bearer trailer\r\n\r\n",
                       1);
  ASSERT_EQ(run.outcome, Outcome::kDone);
  EXPECT_EQ(p.method(), "POST");
  EXPECT_EQ(p.target(), "/v1/tasks/a?b=c");
  EXPECT_EQ(p.version(), 11u);
  EXPECT_EQ(p.authorization(), "Bearer first");
  EXPECT_TRUE(p.expectsContinue());
  EXPECT_TRUE(p.keepAlive());
  EXPECT_FALSE(p.isHead());
  EXPECT_TRUE(p.bodyDone());

  struct Case {
    std::string head;
    bool keepAlive;
  };
  // Without a Connection field HTTP/1.1 keeps the connection and HTTP/1.0 closes it; the rows
  // cover a field that overrides each default, and the 1.0 default itself.
  for (const Case& c : {Case{"HEAD / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
                        Case{"HEAD / HTTP/1.0\r\n\r\n", false},
                        Case{"HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true}}) {
    RequestParser q(RequestLimits{});
    ASSERT_EQ(feed(q, c.head).outcome, Outcome::kDone) << c.head;
    EXPECT_EQ(q.keepAlive(), c.keepAlive) << c.head;
    EXPECT_TRUE(q.isHead());
    EXPECT_EQ(q.authorization(), "");
    EXPECT_FALSE(q.expectsContinue());
  }
}

// The server lets a kept body grow by steps (its share of the memory for bodies), or drops
// it: either way it ends where the request ends, and the bytes after it stay for the next one.
TEST(RequestParser, KeepsTheBodyWithinWhatIsAllowedOrDropsIt) {
  const RequestLimits small{.maxBodyBytes = 10};
  const std::string post = "POST /x HTTP/1.1\r\nHost: h\r\n";
  const std::string next = "GET /b HTTP/1.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string input;
    std::size_t allow;  // at the header's end, then doubled at each pause; 0: dropped
    Outcome outcome;
    std::string body;
    int pauses;
    std::string left;
  };
  // The allowance doubles at each pause. Nine bytes from 2 pause at 2, 4 and 8, then finish under
  // the next allowance, 16 cut to the cap of 10. From 4 they pause at 4 and 8. Twenty bytes from 4
  // also pause twice, but stopping at 10 is BodyFull, not a pause. Dropped bytes count towards the
  // cap as well, so that row ends with ten bytes unread.
  const std::vector<Case> cases{
      {"chunked, by steps",
       post + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n4\r\nfghi\r\n0\r\n\r\n" + next, 2,
       Outcome::kDone, "abcdefghi", 3, next},
      {"declared length, at once", post + "Content-Length: 9\r\n\r\nabcdefghi" + next, 9,
       Outcome::kDone, "abcdefghi", 0, next},
      {"declared length, by steps", post + "Content-Length: 9\r\n\r\nabcdefghi" + next, 4,
       Outcome::kDone, "abcdefghi", 2, next},
      {"beyond the cap, by steps", post + "Content-Length: 20\r\n\r\n" + std::string(20, 'x'), 4,
       Outcome::kBodyFull, std::string(10, 'x'), 2, std::string(10, 'x')},
      {"dropped", post + "Content-Length: 9\r\n\r\nabcdefghi" + next, 0, Outcome::kDone, "", 0,
       next},
      {"dropped, chunked",
       post + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n" + next, 0, Outcome::kDone,
       "", 0, next},
      {"dropped beyond the cap", post + "Content-Length: 20\r\n\r\n" + std::string(20, 'x'), 0,
       Outcome::kBodyFull, "", 0, std::string(10, 'x')},
  };
  for (const Case& c : cases) {
    // Both sizes must give the same pauses: one happens only when a further body byte is waiting,
    // not as soon as the allowance is used up.
    for (std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      RequestParser p(small);
      std::string buffer;
      std::size_t given = 0;
      std::size_t allowed = c.allow;
      int pauses = 0;
      Outcome o = Outcome::kNeedMore;
      for (;;) {
        std::size_t used = 0;
        o = p.put(buffer, used);
        buffer.erase(0, used);
        // Put stops at the header's end even when the body is already in the buffer, so the choice
        // made here applies from the first body byte.
        if (o == Outcome::kHeaderDone) {
          if (c.allow == 0) {
            p.dropBody();
          } else {
            p.allowBody(allowed);
          }
          continue;
        }
        if (o == Outcome::kBodyPaused) {
          ++pauses;
          // Compares with the uncapped number, which works because the table's pauses come at 8
          // bytes or fewer, below the cap of 10.
          EXPECT_EQ(p.body().size(), allowed);
          EXPECT_GE(p.body().capacity(), allowed);
          allowed *= 2;
          p.allowBody(allowed);
          // No new bytes are needed: those the parser had no room for are still at the front of
          // the buffer.
          continue;
        }
        if (o != Outcome::kNeedMore || given == c.input.size()) break;
        const std::size_t n = std::min(piece, c.input.size() - given);
        buffer.append(c.input, given, n);
        given += n;
      }
      EXPECT_EQ(o, c.outcome);
      EXPECT_EQ(p.body(), c.body);
      EXPECT_EQ(pauses, c.pauses);
      // In pieces of one byte, most of what follows the request was never handed over, so the rest
      // of the input is added to make both sizes comparable.
      EXPECT_EQ(buffer + c.input.substr(given), c.left);
    }
  }
}

TEST(RequestParser, DeclaredBodyLength) {
  struct Case {
    std::string head;
    std::optional<std::uint64_t> length;
  };
  for (const Case& c :
       {Case{"POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n", 70000},
        Case{"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt}}) {
    SCOPED_TRACE(c.head);
    RequestParser p(RequestLimits{});
    std::size_t used = 0;
    // Calls put directly, as `feed` would go past HeaderDone; the length has to be known before
    // any body byte arrives.
    ASSERT_EQ(p.put(c.head, used), Outcome::kHeaderDone);
    EXPECT_EQ(p.declaredBodyLength(), c.length);
  }
}

}  // namespace
}  // namespace ingress
