// The daemon's reads of frame bytes: in place when a range lies in one
// fragment, copied when it crosses fragments; copies between packets; and
// the TCP port hash.
#include <algorithm>
#include <cstring>

#include "packet_access.h"

namespace {

constexpr uint32_t kHashBuffer = 128;
// Reaches the deepest EtherType NetworkOf may read, the two bytes at 24 behind both a VLAN tag and
// an 802.3 length, so one reference serves every framing.
constexpr uint32_t kEthMin = 26;
constexpr uint32_t kEtherTypeAt = 12, kVlanEtherTypeAt = 16;
constexpr uint16_t kMaxLengthField = 1500;  // 802.3: a length, not a type
constexpr uint16_t kVlan = 0x8100, kIpv4 = 0x0800, kIpv6 = 0x86DD;
constexpr uint32_t kIpv4HdrLen = 20, kIpv6HdrLen = 40, kTcpHdrLen = 20, kPortsLen = 4;
constexpr uint8_t kTcp = 6;
constexpr uint32_t kIpv4ProtoAt = 9, kIpv6NextAt = 6;

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The end is summed in 64 bits, so a large offset plus length cannot wrap round and seem to lie
// inside the window.
bool Covers(uint32_t from, uint32_t have, uint32_t offset, uint32_t length) {
  return have != 0 && offset >= from && uint64_t(offset) + length < uint64_t(from) + have;
}

// Where the network header starts and its EtherType.
void NetworkOf(const uint8_t* eth, uint16_t* type, uint32_t* at) {
  *type = Be16(eth + kEtherTypeAt);
  *at = 14;
  // A value up to 1500 is an 802.3 length: the LLC and SNAP headers follow, putting the EtherType
  // at 14 + 6 = 20 and the network header at 22. Behind a VLAN tag everything lies four bytes
  // further, at 24 and 26.
  if (*type <= kMaxLengthField) {
    *type = Be16(eth + 20);
    *at = 22;
  } else if (*type == kVlan) {
    *type = Be16(eth + kVlanEtherTypeAt);
    *at = 18;
    if (*type <= kMaxLengthField) {
      *type = Be16(eth + 24);
      *at = 26;
    }
  }
}

}  // namespace

extern "C" {

// The context remembers windows by offset alone, not which packet they came from, so it must be
// initialised again before it serves another packet.
void DirectContextInit(PktfilUserDirectContext* c, void* buffer, uint32_t size) {
  *c = PktfilUserDirectContext{};
  c->buffer = static_cast<uint8_t*>(buffer);
  c->bufferSize = size;
}

// Tries the cheapest source first: the fragment window already known, then the library, then the
// bytes copied earlier, and last a new copy. A new copy overwrites the buffer, so a pointer got
// from an earlier copy must not be used after a later call with the same context. Null means the
// range could not be had.
void* PktDirectRef(Pktfil_Pkt* packet, uint32_t offset, uint32_t length, PktfilUserDirectContext* c) {
  if (c->direct != nullptr && Covers(c->directOffset, c->directLength, offset, length))
    return c->direct + (offset - c->directOffset);
  uint32_t avail = 0;
  if (void* p = Pktfil_GetPktFragDirectRange(packet, offset, length, &avail)) {
    c->direct = static_cast<uint8_t*>(p);
    c->directOffset = offset;
    c->directLength = avail;
    return p;
  }
  if (c->copiedLength != 0 && Covers(c->copiedOffset, c->copiedLength, offset, length))
    return c->buffer + (offset - c->copiedOffset);
  if (c->buffer == nullptr || length > c->bufferSize) return nullptr;
  const uint32_t frame = Pktfil_GetPktLen(packet);
  // Keeps frame - offset below from wrapping round.
  if (offset > frame) return nullptr;
  // Copies as much as the buffer holds, not just the range asked for, so that later reads close by
  // need no copy. With 128 bytes copied from offset 0, an IPv4 header at 14 and the ports at 34
  // are both covered.
  const uint32_t n = std::min(c->bufferSize, frame - offset);
  if (n < length || n == 0) return nullptr;
  if (CopyPacketData(c->buffer, packet, offset, n) != PKTFIL_OK) return nullptr;
  c->copiedOffset = offset;
  c->copiedLength = n;
  return c->buffer;
}

// There is no buffer to fall back on, so the caller must be ready for null.
void* GetPktDirectRef(Pktfil_Pkt* packet, uint32_t offset, uint32_t length) {
  return Pktfil_GetPktFragDirectRange(packet, offset, length, nullptr);
}

// The context dies on return, but the result points into the frame or the caller's buffer, never
// into the context.
void* GetPktBuf(Pktfil_Pkt* packet, void* buffer, uint32_t size, uint32_t length) {
  PktfilUserDirectContext c;
  DirectContextInit(&c, buffer, size);
  return PktDirectRef(packet, 0, length, &c);
}

// A length of 0 means the rest of the frame. On an error part way, dst keeps the bytes copied so
// far.
Pktfil_Status CopyPacketData(void* dst, Pktfil_Pkt* packet, uint32_t offset, uint32_t length) {
  const uint32_t frame = Pktfil_GetPktLen(packet);
  if (offset > frame) return PKTFIL_ERROR;
  uint32_t left = length == 0 ? frame - offset : length;
  auto* to = static_cast<uint8_t*>(dst);
  while (left > 0) {
    uint32_t avail = 0;
    const void* p = Pktfil_GetPktFragDirectRange(packet, offset, 0, &avail);
    // Without progress the loop would never end, so an empty answer counts as an error.
    if (p == nullptr || avail == 0) return PKTFIL_ERROR;
    const uint32_t n = std::min(avail, left);
    std::memcpy(to, p, n);
    to += n;
    offset += n;
    left -= n;
  }
  return PKTFIL_OK;
}

// Copies the whole source frame or fails: a nonzero length below the source's is refused, a larger
// one is cut to it, and dst must be at least as long. Each step ends at the nearest fragment end
// on either side: source fragments of 100 and 50 into 60 and 90 go as 60, 40 and 50.
Pktfil_Status CopyPacket(Pktfil_Pkt* dst, Pktfil_Pkt* src, uint32_t length) {
  const uint32_t srcLen = Pktfil_GetPktLen(src);
  if (length != 0 && length < srcLen) return PKTFIL_ERROR;
  uint32_t left = length == 0 ? srcLen : length;
  if (Pktfil_GetPktLen(dst) < srcLen) return PKTFIL_ERROR;
  left = std::min(left, srcLen);
  uint32_t si = 0, di = 0, sUsed = 0, dUsed = 0, sLen = 0, dLen = 0;
  void *sAddr = nullptr, *dAddr = nullptr;
  if (Pktfil_Status st = Pktfil_GetPktFragAddressAndLength(src, si, &sAddr, &sLen); st != PKTFIL_OK) return st;
  if (Pktfil_Status st = Pktfil_GetPktFragAddressAndLength(dst, di, &dAddr, &dLen); st != PKTFIL_OK) return st;
  while (left > 0) {
    // Going back to the loop's top after each advance also skips fragments of length zero.
    if (sUsed == sLen) {
      if (Pktfil_Status st = Pktfil_GetPktFragAddressAndLength(src, ++si, &sAddr, &sLen); st != PKTFIL_OK) return st;
      sUsed = 0;
      continue;
    }
    if (dUsed == dLen) {
      if (Pktfil_Status st = Pktfil_GetPktFragAddressAndLength(dst, ++di, &dAddr, &dLen); st != PKTFIL_OK) return st;
      dUsed = 0;
      continue;
    }
    const uint32_t n = std::min({sLen - sUsed, dLen - dUsed, left});
    std::memmove(static_cast<uint8_t*>(dAddr) + dUsed, static_cast<uint8_t*>(sAddr) + sUsed, n);
    sUsed += n;
    dUsed += n;
    left -= n;
  }
  return PKTFIL_OK;
}

uint32_t GetHash(Pktfil_Pkt* packet) {
  const uint32_t frameLen = Pktfil_GetPktLen(packet) % 65536;
  uint8_t buffer[kHashBuffer];
  PktfilUserDirectContext c;
  DirectContextInit(&c, buffer, sizeof buffer);
  const auto* eth = static_cast<const uint8_t*>(PktDirectRef(packet, 0, kEthMin, &c));
  if (eth == nullptr) return 0;
  uint16_t type;
  uint32_t net;
  NetworkOf(eth, &type, &net);
  uint8_t proto;
  uint32_t transport;
  if (type == kIpv4) {
    const auto* ip = static_cast<const uint8_t*>(PktDirectRef(packet, net, kIpv4HdrLen, &c));
    if (ip == nullptr) return 0;
    // Taken now, because the reference to the ports may refill the buffer ip points into.
    proto = ip[kIpv4ProtoAt];
    if (frameLen < net + kIpv4HdrLen) return 0;
    // The low four bits count 32-bit words: 5 gives 20 bytes, so after a plain Ethernet header the
    // ports start at 34.
    transport = net + 4 * (ip[0] & 0xf);
  } else if (type == kIpv6) {
    const auto* ip = static_cast<const uint8_t*>(PktDirectRef(packet, net, kIpv6HdrLen, &c));
    if (ip == nullptr) return 0;
    // Only the fixed header's next-header field is looked at, so TCP behind an extension header
    // hashes to 0.
    proto = ip[kIpv6NextAt];
    if (frameLen < net + kIpv6HdrLen) return 0;
    transport = net + kIpv6HdrLen;
  } else {
    return 0;
  }
  if (proto != kTcp) return 0;
  if (frameLen < transport + kTcpHdrLen) return PKTFIL_ERROR;
  const auto* tcp = static_cast<const uint8_t*>(PktDirectRef(packet, transport, kPortsLen, &c));
  if (tcp == nullptr) return 0;
  uint16_t src, dst;
  std::memcpy(&src, tcp, 2);
  std::memcpy(&dst, tcp + 2, 2);
  // The ports stay in wire byte order. Addition gives both directions of a connection the same
  // value, and 32 bits hold the carry.
  return uint32_t(src) + dst;
}

}  // extern "C"
