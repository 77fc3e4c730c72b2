// The checks a neighbour solicitation or advertisement passes before the
// router believes it: only bytes the headers account for are read.
#include <cstring>

#include "gnr_nd.h"

namespace {

// Turns a copied packet into a GnrNdInfo, or into the verdict of the first check it fails. Header
// settles the lengths and the type, GnrNdCheck sums the message over that length and tests its
// fields, and Options walks what follows the fixed part; each stage relies on bounds set before
// it. Router solicitations take a separate yes-or-no path that looks at no options.
constexpr uint8_t kMcastPrefix = 0xff;
constexpr uint32_t kEthLlaOptBytes = 8;  // type, length and six address bytes
const uint8_t kSolicitedNodePrefix[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};

bool Unspecified(const uint8_t* a) {
  static const uint8_t kZero[16] = {};
  return std::memcmp(a, kZero, 16) == 0;
}

// The link-layer option the message type carries; the others are skipped.
GnrNdVerdict Options(const uint8_t* at, uint32_t left, uint8_t want, GnrNdInfo* info) {
  // Options must fill the message exactly: one stray byte at the end is kBadOption. If the wanted
  // type appears twice, the last address wins.
  while (left > 0) {
    if (left < sizeof(GnrNdOptHdr)) return GnrNdVerdict::kBadOption;
    GnrNdOptHdr opt;
    std::memcpy(&opt, at, sizeof opt);
    const uint32_t bytes = opt.len * 8u;
    // A zero length would never advance the loop. With 16 bytes left, a length of 3 means 24 and
    // is refused before the walk leaves the message.
    if (bytes == 0 || bytes > left) return GnrNdVerdict::kBadOption;
    if (opt.type == want) {
      if (bytes != kEthLlaOptBytes) return GnrNdVerdict::kBadOption;
      info->hasLla = true;
      std::memcpy(info->lla, at + sizeof opt, 6);
    }
    at += bytes;
    left -= bytes;
  }
  return GnrNdVerdict::kOk;
}

GnrNdVerdict Header(const uint8_t* ip6, uint32_t len, OZN_IPv6Hdr* hdr, uint32_t* icmpLen) {
  if (len < kIp6HdrLen) return GnrNdVerdict::kShort;
  std::memcpy(hdr, ip6, sizeof *hdr);
  if (hdr->Version() != 6 || hdr->nextHeader != kIpProtoIcmp6) return GnrNdVerdict::kNotNd;
  *icmpLen = hdr->payloadLen.Get();
  // The subtraction cannot wrap after the first check. With len 72, a payload of 32 passes and 33
  // is short; bytes after the payload, such as link padding, are ignored.
  if (*icmpLen > len - kIp6HdrLen) return GnrNdVerdict::kShort;
  if (*icmpLen < 1) return GnrNdVerdict::kShort;
  // Judged before the full 24 bytes are required, so an 8-byte echo request is kNotNd while a
  // 20-byte solicitation is kShort.
  const uint8_t type = ip6[kIp6HdrLen];
  if (type != kNdSolicit && type != kNdAdvert) return GnrNdVerdict::kNotNd;
  if (*icmpLen < sizeof(GnrNdMsg)) return GnrNdVerdict::kShort;
  if (hdr->hopLimit != kNdHopLimit) return GnrNdVerdict::kBadHopLimit;
  return GnrNdVerdict::kOk;
}

}  // namespace

GnrNdVerdict GnrNdCheck(const uint8_t* ip6, uint32_t len, GnrNdInfo* info) {
  OZN_IPv6Hdr hdr;
  uint32_t icmpLen = 0;
  GnrNdVerdict v = Header(ip6, len, &hdr, &icmpLen);
  if (v != GnrNdVerdict::kOk) return v;
  const uint8_t* icmp = ip6 + kIp6HdrLen;
  // The stored checksum is part of the sum, so an intact message gives 0.
  if (GnrIcmpv6Csum(hdr.src, hdr.dst, icmp, icmpLen) != 0) return GnrNdVerdict::kBadChecksum;
  GnrNdMsg msg;
  std::memcpy(&msg, icmp, sizeof msg);
  if (msg.code != 0) return GnrNdVerdict::kBadCode;
  if (msg.target[0] == kMcastPrefix) return GnrNdVerdict::kMulticastTarget;
  if (hdr.src[0] == kMcastPrefix) return GnrNdVerdict::kMulticastSource;
  GnrNdInfo out{};
  out.type = msg.type;
  const uint8_t want = msg.type == kNdSolicit ? kNdOptSrcLla : kNdOptTgtLla;
  v = Options(icmp + sizeof msg, icmpLen - static_cast<uint32_t>(sizeof msg), want, &out);
  if (v != GnrNdVerdict::kOk) return v;
  if (msg.type == kNdSolicit && Unspecified(hdr.src)) {
    if (out.hasLla) return GnrNdVerdict::kUnspecifiedLla;
    if (std::memcmp(hdr.dst, kSolicitedNodePrefix, sizeof kSolicitedNodePrefix) != 0)
      return GnrNdVerdict::kUnspecifiedDst;
  }
  if (msg.type == kNdAdvert) {
    out.flags = msg.flags.Get();
    if (hdr.dst[0] == kMcastPrefix && (out.flags & kNdFlagSolicited)) return GnrNdVerdict::kSolicitedMcast;
  }
  std::memcpy(out.src, hdr.src, 16);
  std::memcpy(out.dst, hdr.dst, 16);
  std::memcpy(out.target, msg.target, 16);
  *info = out;
  return GnrNdVerdict::kOk;
}

const char* GnrNdVerdictName(GnrNdVerdict v) {
  // Indexed by the verdict's value, so the order must match GnrNdVerdict; a verdict added at its
  // end without a name here prints "?".
  static const char* const kNames[] = {"ok",           "short",          "not nd",           "bad hop limit",
                                       "bad checksum", "bad code",       "multicast target", "bad option",
                                       "unspecified source with link-layer address",
                                       "unspecified source not to solicited-node", "solicited to multicast", "multicast source"};
  const auto i = static_cast<size_t>(v);
  return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "?";
}

bool GnrRsCheck(const uint8_t* ip6, uint32_t len) {
  constexpr uint32_t kRsHdrLen = 8;
  OZN_IPv6Hdr hdr;
  if (len < kIp6HdrLen + kRsHdrLen) return false;
  std::memcpy(&hdr, ip6, sizeof hdr);
  const uint32_t icmpLen = hdr.payloadLen.Get();
  const uint8_t* icmp = ip6 + kIp6HdrLen;
  // Order matters: the payload length is held to the copied bytes before the checksum reads that
  // many.
  return hdr.Version() == 6 && hdr.nextHeader == kIpProtoIcmp6 && hdr.hopLimit == kNdHopLimit &&
         icmpLen >= kRsHdrLen && icmpLen <= len - kIp6HdrLen && icmp[0] == kIcmp6RouterSolicit && icmp[1] == 0 &&
         GnrIcmpv6Csum(hdr.src, hdr.dst, icmp, icmpLen) == 0;
}
