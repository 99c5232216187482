// The I/O types of the node API server. Every socket, timer and coroutine of a connection
// runs on one event loop (an io_context of its own), so they name that loop's executor type
// instead of Asio's type-erased default: completions then neither wrap nor copy a
// polymorphic executor.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <chrono>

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

}  // namespace ingress
