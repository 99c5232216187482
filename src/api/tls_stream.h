// The server side of a TLS connection over a TCP socket, holding no buffer of its own while
// a connection waits. Time limits are the owner's: closing the socket ends the operation in
// progress. Asio's own TLS stream keeps four 17 KiB buffers per connection for its whole
// life; here OpenSSL reads from and writes to short-lived buffers: a read takes what the
// socket holds into the thread's scratch buffer and keeps it in a buffer of that size, freed
// once OpenSSL has taken it, and when the socket holds nothing it waits for readiness with no
// buffer at all; a write's ciphertext goes to the socket at once, and only what the socket
// cannot take yet is kept until sent. What a handshake or a read that succeeded wrote (the
// session tickets that end a handshake) waits for the next write, or goes out before any wait
// for the peer. OpenSSL's own record buffers are released between records
// (SSL_MODE_RELEASE_BUFFERS).
//
// Satisfies Asio's AsyncReadStream and AsyncWriteStream; one read and one write at most may
// be in progress at a time, never a read and a write together. Errors: the socket's own,
// asio::error::eof for the peer's close_notify, asio::ssl::error::stream_truncated for a TCP
// end without one, and OpenSSL's failure in Asio's SSL category.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

#include "api/io.h"

namespace ingress {

class TLSStream {
 public:
  using next_layer_type = Socket;
  using executor_type = next_layer_type::executor_type;

  // Throws std::bad_alloc when OpenSSL cannot make the connection's state.
  TLSStream(next_layer_type next, boost::asio::ssl::context& context);
  TLSStream(TLSStream&& other) noexcept;
  TLSStream& operator=(TLSStream&&) = delete;
  ~TLSStream();

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  SSL* native_handle() noexcept { return ssl_; }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Op<Handshake, false>{*this, {}}, token, next_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<Read, true>{*this, Read{firstNonEmpty<boost::asio::mutable_buffer>(buffers)}}, token,
        next_);
  }

  // Completes once a read can go on without waiting: bytes have arrived (taken into a buffer
  // of their size), OpenSSL holds some, the peer ended its stream, or output waits to be sent
  // (a read sends it first). Holds no buffer while it waits, so the caller need not either.
  // Errors: the socket's own.
  template <class Token>
  auto asyncWaitReadable(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(Arrival{*this}, token,
                                                                              next_);
  }

  // Reads what has arrived into `buffer` without waiting, as async_read_some would; fails
  // with would_block when more bytes must arrive first.
  std::size_t readArrived(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<Write, true>{*this, Write{firstNonEmpty<boost::asio::const_buffer>(buffers)}}, token,
        next_);
  }

 private:
  // Bytes asked of the socket at a time while OpenSSL wants more.
  static constexpr std::size_t kRawRead = 4096;
  // Plaintext handed to OpenSSL per write: a bound on the ciphertext kept until sent.
  static constexpr std::size_t kMaxWrite = 64 * 1024;

  // The first buffer of a sequence that holds any bytes, or an empty one: an operation on it
  // moves at least one byte unless the whole sequence is empty.
  template <class Buffer, class Buffers>
  static Buffer firstNonEmpty(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  struct Handshake {
    int operator()(SSL* ssl, std::size_t& n) const {
      n = 0;
      return SSL_do_handshake(ssl);
    }
  };
  struct Read {
    boost::asio::mutable_buffer buffer;
    int operator()(SSL* ssl, std::size_t& n) const {
      return SSL_read_ex(ssl, buffer.data(), buffer.size(), &n);
    }
  };
  struct Write {
    boost::asio::const_buffer buffer;
    int operator()(SSL* ssl, std::size_t& n) const {
      return SSL_write_ex(ssl, buffer.data(), std::min(buffer.size(), kMaxWrite), &n);
    }
  };

  // What one attempt of OpenSSL's call asks for next.
  enum class Next { kDone, kReceive, kFail };
  template <class Attempt>
  Next attempt(const Attempt& call, std::size_t& n, boost::system::error_code& ec);

  // The composed operation: OpenSSL's call, then sending what it wrote and receiving what it
  // needs, until it succeeds or fails. An operation that completes without waiting completes
  // through the executor, never inside its initiating call.
  template <class Attempt, bool kSized>
  struct Op {
    TLSStream& s;
    Attempt call;
    enum { kStart, kSent, kReadable, kPosted } state = kStart;
    bool done = false;
    std::size_t n = 0;
    boost::system::error_code result;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      switch (state) {
        case kStart:
          if constexpr (kSized) {
            if (call.buffer.size() == 0) return post(self, {});
          }
          if constexpr (std::is_same_v<Attempt, Read>) {
            // Nothing received and nothing held by OpenSSL: the read could only ask for more,
            // so it waits first (an attempt costs a record buffer made and freed). The next
            // request follows this side's answer, a round trip away. Output held from the
            // handshake goes out first (see step).
            if (s.mustReceive() && s.out_.empty()) return waitReadable(self);
          }
          break;
        case kSent:
          std::string().swap(s.out_);
          if (ec) return finish(self, ec);
          if (done) return finish(self, result);
          break;
        case kReadable:
          if (ec) return finish(self, ec);
          if (!take(self)) return;
          break;
        case kPosted: return finish(self, result);
      }
      step(self);
    }

    // Attempts OpenSSL's call, sending what it writes, until it needs bytes that have not
    // arrived yet or is done.
    template <class Self>
    void step(Self& self) {
      for (;;) {
        const Next next = s.attempt(call, n, result);
        done = next == Next::kDone || next == Next::kFail;
        // What a handshake or a read that succeeded wrote (the session tickets that end a
        // handshake) goes out with the next write, the answer, in one send; before any wait
        // for the peer, everything written goes out.
        const bool hold = next == Next::kDone && !std::is_same_v<Attempt, Write>;
        const bool sent = !s.out_.empty() && !hold;
        if (sent) {
          boost::system::error_code sendError;
          if (!s.sendNow(sendError)) {
            if (sendError) return end(self, sendError);
            // The socket takes no more for now: the rest goes when it can.
            state = kSent;
            return boost::asio::async_write(s.next_, boost::asio::buffer(s.out_), std::move(self));
          }
        }
        if (next != Next::kReceive) return end(self, result);
        // What the peer sends in reply to what just went out is a round trip away.
        if (sent) return waitReadable(self);
        if (!take(self)) return;
      }
    }

    // True when the socket held bytes (or its end) and they were taken. Otherwise the
    // operation goes on when the socket is readable, or ends with the socket's failure.
    template <class Self>
    bool take(Self& self) {
      boost::system::error_code ec;
      if (s.receiveNow(ec)) return true;
      if (ec) {
        end(self, ec);
      } else {
        waitReadable(self);
      }
      return false;
    }

    // Goes on when the socket is readable (Asio re-arms the readiness check, so bytes that
    // arrived before count), holding no buffer meanwhile.
    template <class Self>
    void waitReadable(Self& self) {
      state = kReadable;
      s.next_.async_wait(next_layer_type::wait_read, std::move(self));
    }

    // Completes, through the executor when still inside the initiating call.
    template <class Self>
    void end(Self& self, boost::system::error_code ec) {
      if (state == kStart) return post(self, ec);
      finish(self, ec);
    }

    template <class Self>
    void post(Self& self, boost::system::error_code ec) {
      result = ec;
      state = kPosted;
      boost::asio::post(s.next_.get_executor(), std::move(self));
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code ec) {
      if constexpr (kSized) {
        self.complete(ec, ec ? 0 : n);
      } else {
        self.complete(ec);
      }
    }
  };

  // The operation behind asyncWaitReadable.
  struct Arrival {
    TLSStream& s;
    enum { kStart, kReadable, kPosted } state = kStart;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      switch (state) {
        case kStart:
          if (!s.mustReceive() || !s.out_.empty()) {
            state = kPosted;
            return boost::asio::post(s.next_.get_executor(), std::move(self));
          }
          break;
        case kReadable:
          if (ec) return self.complete(ec);
          // Bytes or the stream's end taken, or a failure; a wake-up that found nothing
          // waits again.
          if (s.receiveNow(ec) || ec) return self.complete(ec);
          break;
        case kPosted: return self.complete({});
      }
      state = kReadable;
      s.next_.async_wait(next_layer_type::wait_read, std::move(self));
    }
  };

  // Takes what the socket holds at once into a receive buffer of that size, or notes the
  // end of the peer's stream. False when the socket holds nothing yet (`ec` clear) or when
  // receiving failed (`ec` set). Only while the receive buffer is empty.
  bool receiveNow(boost::system::error_code& ec);
  // Sends what OpenSSL wrote as far as the socket takes it without waiting, and keeps the
  // rest. True when all of it went (the buffer is then freed); false with `ec` clear when the
  // rest must wait for the socket, or with `ec` set when sending failed.
  bool sendNow(boost::system::error_code& ec);
  // True when a read cannot make progress before more bytes arrive: the handshake is done,
  // nothing received waits for OpenSSL, and OpenSSL holds no record data of its own.
  bool mustReceive() const {
    return inPos_ == inLen_ && !eof_ && SSL_is_init_finished(ssl_) && SSL_has_pending(ssl_) == 0;
  }

  static int bioRead(BIO* bio, char* out, std::size_t size, std::size_t* got);
  static int bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* put);

  next_layer_type next_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<char[]> in_;  // received, not yet taken by OpenSSL: [inPos_, inLen_)
  std::size_t inPos_ = 0;
  std::size_t inLen_ = 0;
  bool eof_ = false;  // the peer ended the TCP stream
  std::string out_;   // written by OpenSSL, not yet sent
};

template <class Attempt>
TLSStream::Next TLSStream::attempt(const Attempt& call, std::size_t& n,
                                   boost::system::error_code& ec) {
  // OpenSSL reads its error queue to classify a failure: it must start empty. Emptying an
  // empty queue is costly, so it is looked at first.
  if (ERR_peek_error() != 0) ERR_clear_error();
  const int r = call(ssl_, n);
  if (r == 1) {
    ec = {};
    return Next::kDone;
  }
  const int failure = SSL_get_error(ssl_, r);
  if (failure == SSL_ERROR_WANT_READ && !eof_) return Next::kReceive;
  if (failure == SSL_ERROR_ZERO_RETURN) {
    ec = boost::asio::error::eof;
  } else if (eof_) {
    ec = boost::asio::ssl::error::stream_truncated;
  } else {
    const unsigned long code = ERR_get_error();
    ec = boost::system::error_code(code != 0 ? static_cast<int>(code) : failure,
                                   boost::asio::error::get_ssl_category());
  }
  ERR_clear_error();
  return Next::kFail;
}

}  // namespace ingress
