#include "api/tls_stream.h"

#include <cstring>
#include <new>

namespace ingress {

namespace {

long bioControl(BIO*, int command, long, void*) {
  // Flushing is the stream's job once OpenSSL's call returns; nothing else is supported.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

}  // namespace

int TLSStream::bioRead(BIO* bio, char* out, std::size_t size, std::size_t* got) {
  auto* s = static_cast<TLSStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (s->inPos_ == s->inLen_) {
    // Nothing received yet: ask for more, unless the peer has ended the stream.
    if (!s->eof_) BIO_set_retry_read(bio);
    *got = 0;
    return 0;
  }
  const std::size_t n = std::min(size, s->inLen_ - s->inPos_);
  std::memcpy(out, s->in_.get() + s->inPos_, n);
  s->inPos_ += n;
  // Taken whole: an idle connection keeps no receive buffer.
  if (s->inPos_ == s->inLen_) {
    s->in_.reset();
    s->inPos_ = s->inLen_ = 0;
  }
  *got = n;
  return 1;
}

int TLSStream::bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* put) {
  auto* s = static_cast<TLSStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  s->out_.append(data, size);
  *put = size;
  return 1;
}

bool TLSStream::receiveNow(boost::system::error_code& ec) {
  // Read into the thread's scratch buffer; the stream keeps only what arrived, in a buffer of
  // that size (a request's few hundred bytes come from the allocator's small-block cache).
  thread_local std::unique_ptr<char[]> scratch;
  if (!scratch) scratch.reset(new char[kRawRead]);
  const std::size_t n = next_.read_some(boost::asio::buffer(scratch.get(), kRawRead), ec);
  if (ec == boost::asio::error::eof) {
    ec = {};
    eof_ = true;
    return true;
  }
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    ec = {};
    return false;
  }
  if (ec) return false;
  in_.reset(new char[n]);
  std::memcpy(in_.get(), scratch.get(), n);
  inPos_ = 0;
  inLen_ = n;
  return true;
}

std::size_t TLSStream::readArrived(boost::asio::mutable_buffer buffer,
                                   boost::system::error_code& ec) {
  ec = {};
  if (buffer.size() == 0) return 0;
  std::size_t n = 0;
  const Next next = attempt(Read{buffer}, n, ec);
  // A read that succeeded keeps what it wrote for the next write, as the operation does.
  if (next == Next::kDone) return n;
  if (next == Next::kReceive) ec = boost::asio::error::would_block;
  // An alert goes out as far as the socket takes it now; the rest waits for the next read.
  if (!out_.empty()) {
    boost::system::error_code ignored;
    sendNow(ignored);
  }
  return 0;
}

bool TLSStream::sendNow(boost::system::error_code& ec) {
  std::size_t sent = 0;
  while (sent < out_.size()) {
    const std::size_t n =
        next_.write_some(boost::asio::buffer(out_.data() + sent, out_.size() - sent), ec);
    if (ec) break;
    sent += n;
  }
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    ec = {};
    out_.erase(0, sent);
    return false;
  }
  if (ec) return false;
  std::string().swap(out_);
  return true;
}

TLSStream::TLSStream(next_layer_type next, boost::asio::ssl::context& context)
    : next_(std::move(next)) {
  // One method for every connection, made on first use (thread-safe static).
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls stream");
    if (m != nullptr) {
      BIO_meth_set_read_ex(m, &TLSStream::bioRead);
      BIO_meth_set_write_ex(m, &TLSStream::bioWrite);
      BIO_meth_set_ctrl(m, bioControl);
      BIO_meth_set_create(m, bioCreate);
    }
    return m;
  }();
  ssl_ = SSL_new(context.native_handle());
  BIO* bio = kMethod != nullptr ? BIO_new(kMethod) : nullptr;
  if (ssl_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(ssl_);
  // Reads take what the socket holds and never wait there (receiveNow).
  boost::system::error_code ignored;
  next_.non_blocking(true, ignored);
}

TLSStream::TLSStream(TLSStream&& other) noexcept
    : next_(std::move(other.next_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      in_(std::move(other.in_)),
      inPos_(std::exchange(other.inPos_, 0)),
      inLen_(std::exchange(other.inLen_, 0)),
      eof_(other.eof_),
      out_(std::move(other.out_)) {
  if (ssl_ != nullptr) BIO_set_data(SSL_get_rbio(ssl_), this);
}

TLSStream::~TLSStream() { SSL_free(ssl_); }

}  // namespace ingress
