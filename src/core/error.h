// Error values: every fallible operation returns Result<T> (or Status) instead of throwing.
#pragma once

#include <string.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ingress {

// What kind of failure an error reports, for the callers that act on it.
enum class ErrorCode {
  kOther,
  kNotFound,    // nothing at the path (or a folder on the way is missing or not a folder)
  kPermission,  // the system refused access
};

// One message line, a kind, and optionally the error it wraps. A wrapping error's message
// already shows its cause's message where the format puts it; the cause is kept for
// inspection, and its kind is the wrapping error's kind.
class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kOther)
      : message_(std::move(message)), code_(code) {}

  // before + cause.message() + after, keeping `cause` as the cause.
  static Error wrap(std::string_view before, Error cause, std::string_view after = {}) {
    std::string text;
    text.reserve(before.size() + cause.message().size() + after.size());
    text.append(before).append(cause.message()).append(after);
    Error e(std::move(text), cause.code());
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  ErrorCode code_;
  std::shared_ptr<const Error> cause_;
};

// The system's text for errno value `err` ("No such file or directory"), or "errno <n>".
inline std::string systemReason(int err) {
  const char* text = ::strerrordesc_np(err);
  return text != nullptr ? text : "errno " + std::to_string(err);
}

// A value or the error that took its place. Never dropped unread: a result that is ignored on
// purpose is cast to void where the reason is written down.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

// The result of an operation that yields nothing but may fail.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace ingress
