// A blocking HTTPS/1.1 client for the latency loops: one keep-alive TLS connection to
// 127.0.0.1, one request at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ingress::bench {

struct Answer {
  int status = 0;
  std::string body;
};

class BenchClient {
 public:
  // Connects to 127.0.0.1:`port` and completes the TLS handshake. The peer is not verified:
  // the loops measure time, not identity. Errors: "connect: ...", "handshake: ...".
  static Result<std::unique_ptr<BenchClient>> connect(unsigned short port);
  ~BenchClient();
  BenchClient(const BenchClient&) = delete;
  BenchClient& operator=(const BenchClient&) = delete;

  // Sends `method path` with "Authorization: Bearer <token>" and `body`, and reads the whole
  // answer (Content-Length framing). Errors: "send: ...", "receive: ...", a malformed head.
  Result<Answer> exchange(std::string_view method, std::string_view path, std::string_view token,
                          std::string_view body = {});

 private:
  BenchClient() = default;
  bool fill();

  int fd_ = -1;
  void* ctx_ = nullptr;
  void* ssl_ = nullptr;
  std::string pending_;
};

}  // namespace ingress::bench
