// Ethernet/IPv4 frames for tests that talk to real peers (the Linux stack,
// routing daemons) through a port, with correct checksums.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace hxk::testing {

using Mac = std::array<uint8_t, 6>;
using Ip4 = std::array<uint8_t, 4>;

// The Internet checksum (RFC 1071) of `bytes`.
uint16_t InetChecksum(std::span<const uint8_t> bytes);

struct Ip4Header {
  Mac src{}, dst{};
  int vlan = -1;  // 802.1Q tag with this VLAN ID when 0..4095
  Ip4 from{}, to{};
  uint8_t protocol = 17;
  uint8_t ttl = 64;
};

// Ethernet (optionally tagged) + IPv4 (20 bytes, header checksum) + payload.
std::vector<uint8_t> Ip4Frame(const Ip4Header& h, std::span<const uint8_t> payload);
// The same around a UDP header (checksum 0, which IPv4 allows).
std::vector<uint8_t> UdpFrame(const Ip4Header& h, uint16_t srcPort, uint16_t dstPort,
                              std::span<const uint8_t> payload);

// Where an IPv4 packet starts in `frame` (after a tag, if any); 0 when the
// frame is not IPv4.
size_t Ip4Offset(std::span<const uint8_t> frame);

}  // namespace hxk::testing
