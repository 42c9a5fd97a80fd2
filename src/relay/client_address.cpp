#include "relay/client_address.h"

#include <algorithm>

namespace orvalis::relay {

namespace ip = boost::asio::ip;

ClientAddress describeClient(const ip::tcp::endpoint& remote) {
  ip::address address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  const std::string port = std::to_string(remote.port());
  if (address.is_v4()) return {address.to_string() + ":" + port, address.to_string()};
  auto bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return {"[" + address.to_string() + "]:" + port, ip::address_v6(bytes).to_string() + "/64"};
}

}  // namespace orvalis::relay
