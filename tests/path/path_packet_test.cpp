#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "path_packet.h"

namespace orvalis::path {
namespace {

std::vector<std::uint8_t> ipv4(std::uint8_t protocol, std::uint16_t source, std::uint16_t destination,
                               std::uint16_t fragment = 0) {
  std::vector<std::uint8_t> p(28, 0);
  p[0] = 0x45;
  p[6] = static_cast<std::uint8_t>(fragment >> 8);
  p[7] = static_cast<std::uint8_t>(fragment);
  p[9] = protocol;
  p[20] = static_cast<std::uint8_t>(source >> 8), p[21] = static_cast<std::uint8_t>(source);
  p[22] = static_cast<std::uint8_t>(destination >> 8), p[23] = static_cast<std::uint8_t>(destination);
  return p;
}

std::vector<std::uint8_t> ipv6_udp(std::uint16_t source, std::uint16_t destination) {
  std::vector<std::uint8_t> p(48, 0);
  p[0] = 0x60;
  p[6] = 17;
  p[40] = static_cast<std::uint8_t>(source >> 8), p[41] = static_cast<std::uint8_t>(source);
  p[42] = static_cast<std::uint8_t>(destination >> 8), p[43] = static_cast<std::uint8_t>(destination);
  return p;
}

TEST(PathPacket, FindsTheUdpPortEitherWay) {
  EXPECT_TRUE(on_udp_port(ipv4(17, 40000, 3478), 3478));
  EXPECT_TRUE(on_udp_port(ipv4(17, 3478, 40000), 3478));
  EXPECT_TRUE(on_udp_port(ipv6_udp(3478, 5000), 3478));
  EXPECT_FALSE(on_udp_port(ipv4(17, 40000, 40001), 3478));
}

TEST(PathPacket, IgnoresWhatIsNotAFirstUdpFragment) {
  EXPECT_FALSE(on_udp_port(ipv4(6, 40000, 3478), 3478));              // TCP
  EXPECT_FALSE(on_udp_port(ipv4(17, 40000, 3478, 0x0010), 3478));     // a later fragment
  auto longer_header = ipv4(17, 40000, 3478);
  longer_header[0] = 0x46;  // options: the ports are four bytes further on
  EXPECT_FALSE(on_udp_port(longer_header, 3478));
  auto short_packet = ipv4(17, 40000, 3478);
  short_packet.resize(24);
  EXPECT_FALSE(on_udp_port(short_packet, 3478));
  EXPECT_FALSE(on_udp_port({}, 3478));
}

}  // namespace
}  // namespace orvalis::path
