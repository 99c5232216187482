/*
 * Turns a listen address into a listening socket, or into text. The address is first resolved to
 * one endpoint, then the socket is opened, configured, bound and set listening, each step running
 * only if those before it succeeded. With an empty host this may run twice, for IPv6 and then for
 * IPv4 alone.
 */
#include "api/listener_socket.h"

#include <boost/beast/core/error.hpp>
#include <string>

namespace ingress {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

Result<tcp::endpoint> resolveListenEndpoint(asio::io_context& ioc, const ListenAddress& address) {
  if (address.host.empty()) return tcp::endpoint(tcp::v6(), address.port);
  beast::error_code ec;
  const auto ip = asio::ip::make_address(address.host, ec);
  if (!ec) return tcp::endpoint(ip, address.port);
  // Reached only when the host is no literal IP address; the lookup blocks the calling thread
  // until it ends.
  tcp::resolver resolver(ioc);
  const auto results =
      resolver.resolve(address.host, std::to_string(address.port), tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return fail("lookup " + address.host + ": " + (ec ? ec.message() : "no such host"));
  }
  // Prefer an IPv4 address, as most clients resolving the same name try it first.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

Status openAcceptor(Acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack) {
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Has to come before bind, after which the system no longer lets the option change.
  if (!ec && dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Closing lets the same acceptor be opened again for the IPv4 attempt; the separate code keeps
    // the reason in `ec` for the message.
    beast::error_code ignored;
    acceptor.close(ignored);
    return fail(ec.message());
  }
  return {};
}

}  // namespace

Status openListener(asio::io_context& ioc, Acceptor& acceptor, const ListenAddress& address) {
  auto endpoint = resolveListenEndpoint(ioc, address);
  if (!endpoint) return fail(endpoint.error());
  Status opened = openAcceptor(acceptor, *endpoint, address.host.empty());
  // Any failure of the first attempt leads here, and the caller then gets the result of the
  // second.
  if (!opened && address.host.empty()) {
    opened = openAcceptor(acceptor, tcp::endpoint(tcp::v4(), address.port), false);
  }
  return opened;
}

std::string addressText(const ListenAddress& address) {
  if (address.host.find(':') != std::string::npos) {
    return "[" + address.host + "]:" + std::to_string(address.port);
  }
  return address.host + ":" + std::to_string(address.port);
}

}  // namespace ingress
