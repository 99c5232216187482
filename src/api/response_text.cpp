/*
 * Turns a Response into the text of an HTTP/1.x answer. responseText goes over the same parts
 * twice: first it adds up their sizes, then it appends them to a buffer reserved for that total. A
 * part added to one pass needs its counterpart in the other, or the buffer may have to grow while
 * it is filled.
 */
#include "api/response_text.h"

#include <charconv>
#include <string_view>

#include "core/http_status.h"

namespace ingress {

namespace {

// A number's decimal digits, without an allocation.
class Decimal {
 public:
  // The result's error code needs no check: a 64-bit integer takes at most 20 characters, sign
  // included, and the buffer holds 24.
  template <class Integer>
  explicit Decimal(Integer n) : end_(std::to_chars(digits_, digits_ + sizeof digits_, n).ptr) {}
  std::string_view view() const { return std::string_view(digits_, end_ - digits_); }

 private:
  char digits_[24];
  // Points into this object's own digits_, so a Decimal has to stay where it was built; a copy
  // would still point into the original.
  char* end_;
};

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kSeparator = ": ";

}  // namespace

Response plainAnswer(int status, std::string_view text) {
  Response w;
  w.status = status;
  w.contentType = "text/plain; charset=utf-8";
  w.body = std::string(text) + "\n";
  return w;
}

std::string responseText(const Response& w, unsigned version, bool keepAlive, bool headOnly) {
  const int status = w.statusOrOK();
  const Decimal statusDigits(status);
  // Taken from the body even when headOnly leaves it out, so that HEAD reports the length GET
  // would.
  const Decimal length(w.body.size());
  // A code without a registered phrase gets an empty one, which HTTP allows.
  const std::string_view reason = statusReason(status);
  // HTTP/1.1 keeps a connection open unless told otherwise, HTTP/1.0 closes it.
  std::string_view connection;
  if (version >= 11 && !keepAlive) connection = "close";
  if (version < 11 && keepAlive) connection = "keep-alive";

  // The whole text in one allocation: its size first.
  const auto headerSize = [](std::string_view name, std::string_view value) {
    return name.size() + kSeparator.size() + value.size() + kLineEnd.size();
  };
  // The fixed parts take 12 bytes (9 for "HTTP/1.1 ", 1 for the space after the status, 2 for the
  // line end), so 16 covers them.
  std::size_t size = 16 + statusDigits.view().size() + reason.size();  // "HTTP/1.1 " ... CRLF
  if (!w.contentType.empty()) size += headerSize("Content-Type", w.contentType);
  for (const auto& [name, value] : w.headers) size += headerSize(name, value);
  if (!connection.empty()) size += headerSize("Connection", connection);
  size += headerSize("Content-Length", length.view()) + kLineEnd.size();
  if (!headOnly) size += w.body.size();

  std::string out;
  out.reserve(size);
  const auto header = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(kSeparator).append(value).append(kLineEnd);
  };
  // The request's own version, as "HTTP/1.0" for 10.
  const char versionText[] = {'H', 'T',
                              'T', 'P',
                              '/', static_cast<char>('0' + version / 10 % 10),
                              '.', static_cast<char>('0' + version % 10),
                              ' '};
  out.append(versionText, sizeof versionText);
  out.append(statusDigits.view()).append(" ").append(reason).append(kLineEnd);
  if (!w.contentType.empty()) header("Content-Type", w.contentType);
  for (const auto& [name, value] : w.headers) header(name, value);
  if (!connection.empty()) header("Connection", connection);
  header("Content-Length", length.view());
  // The empty line that ends the headers, needed even when no body follows.
  out.append(kLineEnd);
  if (!headOnly) out.append(w.body);
  return out;
}

}  // namespace ingress
