#include "path_packet.h"

#include <cstddef>

namespace orvalis::path {
namespace {

constexpr std::uint8_t kUdp = 17;

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

bool on_udp_port(std::span<const std::uint8_t> ip_packet, std::uint16_t port) {
  if (ip_packet.empty()) return false;
  std::size_t udp_at = 0;
  switch (ip_packet[0] >> 4) {
    case 4: {
      if (ip_packet.size() < 20) return false;
      const std::size_t header = (ip_packet[0] & 0x0f) * 4u;
      // Only a first fragment carries the UDP header.
      const bool later_fragment = (read16(ip_packet, 6) & 0x1fff) != 0;
      if (header < 20 || ip_packet[9] != kUdp || later_fragment) return false;
      udp_at = header;
      break;
    }
    case 6:
      // Extension headers are not followed: the datagrams in question carry none.
      if (ip_packet.size() < 40 || ip_packet[6] != kUdp) return false;
      udp_at = 40;
      break;
    default:
      return false;
  }
  if (ip_packet.size() < udp_at + 8) return false;
  return read16(ip_packet, udp_at) == port || read16(ip_packet, udp_at + 2) == port;
}

}  // namespace orvalis::path
