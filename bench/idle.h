// Idle keep-alive connections held against a server, for its memory per connection.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace ingress::bench {

struct IdleMemory {
  long beforeKib = 0;  // the processes' summed resident set before the first connection
  long halfKib = 0;    // the same with half the connections open and idle
  long afterKib = 0;   // the same with every connection open and idle
  int held = 0;
};

// Opens `count` TLS connections to 127.0.0.1:`port`, one after another, sends one
// `GET /v1/health` with the bearer token on each and reads its answer (which must be 200),
// and reads the resident sets (VmRSS) of `pids` from /proc before the first, and with half of
// them and with all of them held idle for a moment. The connections close when it returns. Errors:
// a connection or an answer that fails, an unreadable /proc entry.
Result<IdleMemory> holdIdleConnections(unsigned short port, const std::string& token, int count,
                                       const std::vector<int>& pids);

}  // namespace ingress::bench
