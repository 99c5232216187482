// Opening a listening socket for the servers of api/ (the node API and the metrics listener).
#pragma once

#include <string>

#include "api/io.h"
#include "api/listen_address.h"
#include "core/error.h"

namespace ingress {

// Opens `acceptor` on `address`, registered with `ioc`. An empty host means every interface,
// IPv6 and IPv4 together, or every IPv4 one on a host without IPv6. Fails with the system's
// reason, or "lookup <host>: ..." for a name that does not resolve.
Status openListener(boost::asio::io_context& ioc, Acceptor& acceptor, const ListenAddress& address);

// "host:port", "[v6]:port", ":port".
std::string addressText(const ListenAddress& address);

}  // namespace ingress
