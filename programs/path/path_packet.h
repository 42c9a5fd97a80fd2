#pragma once
// What the emulator reads of an IP packet: only whether it is a UDP datagram
// from or to a given port (STUN's, which the emulator may spare from loss so
// that every run gathers the same candidates).
#include <cstdint>
#include <span>

namespace orvalis::path {

bool on_udp_port(std::span<const std::uint8_t> ip_packet, std::uint16_t port);

}  // namespace orvalis::path
