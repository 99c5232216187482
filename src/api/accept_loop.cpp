/*
 * Runs one coroutine per acceptor that hands each accepted socket to the caller, sorting failures
 * into those worth a pause and those that end the loop.
 */
#include "api/accept_loop.h"

#include <cerrno>

namespace ingress {

namespace {

namespace asio = boost::asio;
using SystemError = boost::system::error_code;

bool isTransient(const SystemError& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::interrupted;
}

}  // namespace

Task<void> acceptConnections(Acceptor& acceptor, AcceptHandlers handlers) {
  Timer retry(acceptor.get_executor());
  for (;;) {
    auto accepted = co_await acceptor.async_accept(kNothrow);
    auto& [ec, socket] = accepted;
    // A close can also race with an accept that succeeded, so the acceptor is checked whatever the
    // error says.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (!ec) {
      SystemError ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      if (!handlers.take(std::move(socket))) co_return;
      continue;
    }
    if (!isTransient(ec)) {
      handlers.fatal(Error("accept: " + ec.message()));
      co_return;
    }
    // Without this pause, a lasting descriptor shortage would make the loop spin.
    retry.expires_after(kAcceptRetry);
    co_await retry.async_wait(kNothrow);
  }
}

}  // namespace ingress
