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

// The same around a TCP header (20 bytes, ACK and the given flags, window
// 65535, checksum 0: the tests that need it fill it or ask the port to).
std::vector<uint8_t> TcpFrame(const Ip4Header& h, uint16_t srcPort, uint16_t dstPort, uint32_t seq, uint8_t flags,
                              std::span<const uint8_t> payload);

using Ip6 = std::array<uint8_t, 16>;
struct Ip6Header {
  Mac src{}, dst{};
  Ip6 from{}, to{};
  uint8_t nextHeader = 17;
  uint8_t hopLimit = 64;
};
// Ethernet + IPv6 (40 bytes) + payload (extension headers included).
std::vector<uint8_t> Ip6Frame(const Ip6Header& h, std::span<const uint8_t> payload);

// A Geneve frame: `outer` with UDP (source port srcPort, destination 6081,
// checksum 0) around the base header (options length, VNI, protocol
// 0x6558), the option bytes and the inner Ethernet frame. critical sets the
// C bit.
std::vector<uint8_t> GeneveFrame(const Ip4Header& outer, uint16_t srcPort, uint32_t vni,
                                 std::span<const uint8_t> options, std::span<const uint8_t> inner,
                                 bool critical = false);

// Where an IPv4 packet starts in `frame` (after a tag, if any); 0 when the
// frame is not IPv4.
size_t Ip4Offset(std::span<const uint8_t> frame);

// A general query as the virtual switch builds it (IGMP behind a 24-byte
// IPv4 header, MLD behind an 8-byte hop-by-hop header), tagged or not, from
// the address it uses when its management port has none
// (55:55:55:55:55:55): what its snooping sends the ports when it likes.
bool IsSwitchGeneralQuery(std::span<const uint8_t> frame);

}  // namespace hxk::testing
