#pragma once
// How the relay names a client: the address it shows in the log, and the
// group of addresses whose connections count together against the
// per-address bound.
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace orvalis::relay {

struct ClientAddress {
  std::string shown;  // 192.0.2.1:5000 or [2001:db8::1]:5000
  std::string group;  // 192.0.2.1, or the /64 of an IPv6 address: 2001:db8::/64
};

// An IPv4 client counts by its address. An IPv6 client counts by its /64, the
// block one subscriber usually holds whole, so that it cannot take as many
// connections as it has addresses. An IPv4 client seen on an IPv6 socket
// (::ffff:192.0.2.1) is an IPv4 client.
ClientAddress describeClient(const boost::asio::ip::tcp::endpoint& remote);

}  // namespace orvalis::relay
