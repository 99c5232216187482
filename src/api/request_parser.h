// Reads one HTTP/1.x request from bytes as they arrive. Keeps only what the node API uses and
// bounds every byte it takes or makes its caller hold, so a client cannot grow the daemon's
// memory by what it sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ingress {

struct RequestLimits {
  // The request line and header fields together; beyond: TooLarge.
  std::size_t maxHeaderBytes = 32 * 1024;
  // The request target; beyond: TargetTooLong, as soon as the bytes received show it.
  std::size_t maxTargetBytes = 8 * 1024;
  // Header fields; beyond: TooLarge. A header that arrives in parts is refused as soon as
  // the lines received show more (an obsolete folded line counts as one more).
  std::size_t maxHeaderFields = 100;
  // Body bytes kept; reading stops there (BodyFull).
  std::size_t maxBodyBytes = 1 << 20;
  // Bytes of a chunked body's framing that must arrive whole before they can be used (a
  // chunk-size line with its extensions, the trailer block); beyond: Malformed. Trailer fields
  // are not kept.
  std::size_t maxFramingBytes = 16 * 1024;
};

class RequestParser {
 public:
  enum class Outcome {
    kNeedMore,       // every byte given was used, or the rest must be given again with more
    kHeaderDone,     // the header is complete; the body follows (put stops at the header's end)
    kDone,           // the whole request has been read; bytes after it belong to the next one
    kBodyFull,       // maxBodyBytes of body kept; the rest of the request is left unread
    kBodyPaused,     // the body bytes allowed (allowBody) are kept and more follows: allow
                     // more, then put again
    kTooLarge,       // the header went beyond maxHeaderBytes or maxHeaderFields (431)
    kTargetTooLong,  // the request target went beyond maxTargetBytes (414)
    kMalformed,      // not an HTTP/1.x request (400): also a Transfer-Encoding other than one
                     // "chunked" alone; or a body whose framing is broken or too long
  };

  explicit RequestParser(const RequestLimits& limits);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Parses from the front of `data` and sets `used` to the bytes taken; the caller drops them
  // and, on NeedMore, gives the rest again in front of what arrives next. After HeaderDone the
  // next calls read the body. Once an outcome other than NeedMore or HeaderDone is given, it
  // is given again and nothing more is taken.
  Outcome put(std::string_view data, std::size_t& used);

  // Of the header, once it is complete:
  const std::string& method() const;  // as sent, e.g. "POST"
  const std::string& target() const;  // the request target as sent
  unsigned version() const;           // 10 or 11
  bool keepAlive() const;             // by version and the Connection header
  bool isHead() const;
  bool expectsContinue() const;              // the first Expect value is "100-continue"
  const std::string& authorization() const;  // first Authorization value, trimmed; or empty
  bool bodyDone() const;                     // the whole request has been read
  // The body's length as its Content-Length declares it; nullopt for a chunked body.
  std::optional<std::uint64_t> declaredBodyLength() const;

  // Keeps at most `bytes` of the body (never beyond maxBodyBytes), with room reserved for
  // them; put pauses (BodyPaused) once they are kept and more follows. Until it is called
  // the body may grow to maxBodyBytes.
  void allowBody(std::size_t bytes);
  // Reads the body without keeping any of it (still up to maxBodyBytes: BodyFull beyond).
  void dropBody();

  // The body read so far (at most maxBodyBytes), for the caller to take.
  std::string& body();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ingress
