// The node API's request parser fed hostile bytes in pieces of varying size, the way the
// server reads them, its body kept whole, dropped, or kept by growing steps: never crashes,
// never takes more than it is given, never keeps more body than its limit or than it was
// allowed, and keeps giving a final outcome once it has given one.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/request_parser.h"

using namespace ingress;

namespace {

using Outcome = RequestParser::Outcome;

bool isFinal(Outcome o) {
  return o == Outcome::kDone || o == Outcome::kBodyFull || o == Outcome::kTooLarge ||
         o == Outcome::kTargetTooLong || o == Outcome::kMalformed;
}

}  // namespace

// The first byte chooses the piece size (1 to 256 bytes) and how the body is read (its value
// modulo 3: kept whole, dropped, or kept by doubling steps from a few bytes); the rest is the
// connection's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const RequestLimits limits{
      .maxHeaderBytes = 2048, .maxHeaderFields = 16, .maxBodyBytes = 64, .maxFramingBytes = 32};
  RequestParser parser(limits);
  const int bodyMode = data[0] % 3;
  std::size_t allowed = limits.maxBodyBytes;
  std::string buffer;
  std::size_t given = 0;
  Outcome outcome = Outcome::kNeedMore;
  for (int rounds = 0; rounds < 100'000; ++rounds) {
    std::size_t used = 0;
    outcome = parser.put(buffer, used);
    if (used > buffer.size()) std::abort();
    buffer.erase(0, used);
    if (parser.body().size() > allowed) std::abort();
    if (bodyMode == 1 && !parser.body().empty()) std::abort();
    // What the caller must keep for the parser stays bounded by the limits.
    if (outcome == Outcome::kNeedMore && buffer.size() > limits.maxHeaderBytes + 2 * piece) {
      std::abort();
    }
    if (isFinal(outcome)) break;
    if (outcome == Outcome::kHeaderDone) {
      if (bodyMode == 1) parser.dropBody();
      if (bodyMode == 2) parser.allowBody(allowed = piece % 7 + 1);
      continue;
    }
    if (outcome == Outcome::kBodyPaused) {
      // Only a body kept by steps pauses, once its step is full.
      if (bodyMode != 2 || parser.body().size() != allowed) std::abort();
      allowed = std::min(2 * allowed, limits.maxBodyBytes);
      parser.allowBody(allowed);
      continue;
    }
    if (given == input.size()) break;
    const std::size_t n = std::min(piece, input.size() - given);
    buffer.append(input.substr(given, n));
    given += n;
  }
  if (isFinal(outcome)) {
    std::size_t used = 0;
    if (parser.put(buffer, used) != outcome || used != 0) std::abort();
  }
  return 0;
}
