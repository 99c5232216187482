// The I/O types of the node API server. Every socket, timer and coroutine of a connection
// runs on one event loop (an io_context of its own), so they name that loop's executor type
// instead of Asio's type-erased default: completions then neither wrap nor copy a
// polymorphic executor.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "core/log.h"

namespace ingress {

using Executor = boost::asio::io_context::executor_type;
template <class T>
using Task = boost::asio::awaitable<T, Executor>;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Executor>;
using Timer = boost::asio::basic_waitable_timer<
    std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

// Completion token for the server's coroutines: errors come back as values.
constexpr auto kNothrow = boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>());

// The completion of a connection's or an accept loop's coroutine: an exception that escaped
// it (the handlers' own are answered as 500 before) is logged as one entry; the other
// connections and loops go on, and the coroutine's frame has already ended its bookkeeping.
struct LogEscaped {
  std::string_view what;  // e.g. "node API connection"
  void operator()(const std::exception_ptr& escaped) const {
    if (!escaped) return;
    std::string reason;
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
      reason = "unknown exception";
    }
    logPrint(std::string(what) + " failed: " + reason, LogPriority::kFailure);
  }
};

}  // namespace ingress
