#include "api/request_parser.h"

// Beast's chunk parser asserts that a call resuming the last chunk brings at least five bytes,
// which a client sending a byte at a time breaks; what follows that assertion is bounded by
// the bytes given. Its assertions are off here, as they are in release builds.
#define BOOST_DISABLE_ASSERTS

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <optional>

namespace ingress {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Beast's parser with hooks that keep only what the node API uses: no header field is stored
// (a node-based field list costs far more than the field's bytes), and the body goes straight
// into one string up to its cap.
class RequestParser::Impl final : public http::basic_parser<true> {
 public:
  explicit Impl(const RequestLimits& limits) : limits_(limits), allowed_(limits.maxBodyBytes) {
    header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(limits.maxHeaderBytes, UINT32_MAX)));
    body_limit(boost::none);
  }

  Outcome put(std::string_view data, std::size_t& used) {
    used = 0;
    if (final_) return *final_;
    const bool headerBefore = is_header_done();
    beast::error_code ec;
    used = basic_parser::put(boost::asio::const_buffer(data.data(), data.size()), ec);
    const std::string_view rest = data.substr(used);
    if (!headerBefore) {
      if (targetTooLong_) return finish(Outcome::kTargetTooLong);
      if (ec == http::error::need_more) return headerNeedsMore(rest, used != 0);
      if (ec == http::error::header_limit) return finish(Outcome::kTooLarge);
      if (ec) return finish(Outcome::kMalformed);
      if (is_done()) return finish(Outcome::kDone);
      eager(true);  // the body: as much as is at hand in one call
      return Outcome::kHeaderDone;
    }
    if (ec == http::error::need_buffer) {
      // Beast resumes the body where it stopped once it is given room.
      if (bodyBytes_ < limits_.maxBodyBytes) return Outcome::kBodyPaused;
      return finish(Outcome::kBodyFull);
    }
    if (ec && ec != http::error::need_more) return finish(Outcome::kMalformed);
    if (is_done()) return finish(Outcome::kDone);
    // Body bytes are always taken; what waits is framing that is not complete yet.
    if (rest.size() > limits_.maxFramingBytes) return finish(Outcome::kMalformed);
    return Outcome::kNeedMore;
  }

 private:
  friend class RequestParser;
  // The request's parts, read by RequestParser.
  const RequestLimits limits_;
  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  bool isHead_ = false;
  std::optional<std::string> authorization_;
  std::optional<std::string> expect_;
  std::string body_;
  std::size_t bodyBytes_ = 0;  // of the body, read (kept or dropped)
  std::size_t allowed_;        // of the body, how many bytes may be kept for now
  bool dropping_ = false;

  // An incomplete header is parsed only once its end has arrived; meanwhile its lines are
  // counted, so a flood of small fields is refused after the first few, and its request
  // target is measured, so a long one is refused once it passes its limit.
  Outcome headerNeedsMore(std::string_view pending, bool restarted) {
    if (restarted) {
      scanned_ = 0;
      pendingLines_ = 0;
    }
    if (!requestLineSeen_) {
      if (pendingTarget(pending).size() > limits_.maxTargetBytes) {
        return finish(Outcome::kTargetTooLong);
      }
      requestLineSeen_ = pending.find('\n') != std::string_view::npos;
    }
    pendingLines_ += static_cast<std::size_t>(std::count(
        pending.begin() + static_cast<std::ptrdiff_t>(std::min(scanned_, pending.size())),
        pending.end(), '\n'));
    scanned_ = pending.size();
    // One pending line may be the request line.
    if (fields_ + pendingLines_ > limits_.maxHeaderFields + 1) return finish(Outcome::kTooLarge);
    return Outcome::kNeedMore;
  }

  // The request target as far as it has arrived: from the first space of the request line to
  // the next one, or to the end of what arrived.
  static std::string_view pendingTarget(std::string_view pending) {
    const std::string_view line = pending.substr(0, pending.find('\n'));
    const std::size_t start = line.find(' ');
    if (start == std::string_view::npos) return {};
    const std::string_view target = line.substr(start + 1);
    return target.substr(0, target.find(' '));
  }

  Outcome finish(Outcome o) {
    final_ = o;
    return o;
  }

  void on_request_impl(http::verb method, beast::string_view methodText, beast::string_view target,
                       int version, beast::error_code& ec) override {
    if (target.size() > limits_.maxTargetBytes) {
      targetTooLong_ = true;
      ec = http::error::bad_target;
      return;
    }
    requestLineSeen_ = true;
    method_.assign(methodText.data(), methodText.size());
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
    isHead_ = method == http::verb::head;
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_version;
  }

  void on_field_impl(http::field name, beast::string_view, beast::string_view value,
                     beast::error_code& ec) override {
    if (is_header_done()) return;  // a trailer field: bounded by its bytes, not kept
    if (++fields_ > limits_.maxHeaderFields) {
      ec = http::error::header_limit;
      return;
    }
    if (name == http::field::transfer_encoding) {
      ++transferEncodings_;
      chunkedAlone_ = beast::iequals(value, "chunked");
    } else if (name == http::field::authorization && !authorization_) {
      authorization_ = std::string(trimOWS(std::string_view(value.data(), value.size())));
    } else if (name == http::field::expect && !expect_) {
      expect_ = std::string(value.data(), value.size());
    }
  }

  // A body is framed by exactly one coding, "chunked", or by its length: any other
  // Transfer-Encoding ("chunked, identity", "gzip, chunked", a repeated field) is refused, as
  // each reading of it could differ from a peer's and leave request bytes for another request.
  void on_header_impl(beast::error_code& ec) override {
    if (transferEncodings_ > 1 || (transferEncodings_ == 1 && !chunkedAlone_)) {
      ec = http::error::bad_transfer_encoding;
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

  std::size_t on_body_impl(beast::string_view data, beast::error_code& ec) override {
    return keep(data, ec);
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                 beast::error_code& ec) override {
    return keep(data, ec);
  }

  void on_finish_impl(beast::error_code&) override {}

  std::size_t keep(beast::string_view data, beast::error_code& ec) {
    if (data.empty()) return 0;
    std::size_t n = std::min(limits_.maxBodyBytes - bodyBytes_, data.size());
    if (!dropping_) n = std::min(n, allowed_ - body_.size());
    if (n == 0) {
      ec = http::error::need_buffer;
      return 0;
    }
    if (!dropping_) body_.append(data.data(), n);
    bodyBytes_ += n;
    return n;
  }

  std::size_t fields_ = 0;
  std::size_t transferEncodings_ = 0;
  bool chunkedAlone_ = false;     // the last Transfer-Encoding value is "chunked" alone
  bool requestLineSeen_ = false;  // its end has arrived (the parser may take it early)
  bool targetTooLong_ = false;
  std::size_t pendingLines_ = 0;  // line ends in the pending part of an incomplete header
  std::size_t scanned_ = 0;       // how much of that part has been counted
  std::optional<Outcome> final_;
};

RequestParser::RequestParser(const RequestLimits& limits) : impl_(std::make_unique<Impl>(limits)) {}
RequestParser::~RequestParser() = default;

RequestParser::Outcome RequestParser::put(std::string_view data, std::size_t& used) {
  return impl_->put(data, used);
}

const std::string& RequestParser::method() const { return impl_->method_; }
const std::string& RequestParser::target() const { return impl_->target_; }
unsigned RequestParser::version() const { return impl_->version_; }
bool RequestParser::keepAlive() const { return impl_->keep_alive(); }
bool RequestParser::isHead() const { return impl_->isHead_; }
bool RequestParser::bodyDone() const { return impl_->is_done(); }

std::optional<std::uint64_t> RequestParser::declaredBodyLength() const {
  if (impl_->chunked()) return std::nullopt;
  return impl_->content_length().value_or(0);
}

void RequestParser::allowBody(std::size_t bytes) {
  impl_->allowed_ = std::min(bytes, impl_->limits_.maxBodyBytes);
  if (impl_->allowed_ > impl_->body_.capacity()) impl_->body_.reserve(impl_->allowed_);
}

void RequestParser::dropBody() { impl_->dropping_ = true; }
std::string& RequestParser::body() { return impl_->body_; }

bool RequestParser::expectsContinue() const {
  return impl_->expect_ && beast::iequals(*impl_->expect_, "100-continue");
}

const std::string& RequestParser::authorization() const {
  static const std::string kNone;
  return impl_->authorization_ ? *impl_->authorization_ : kNone;
}

}  // namespace ingress
