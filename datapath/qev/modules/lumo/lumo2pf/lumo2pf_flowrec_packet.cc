// Flow records of traffic that made no connection: one layer-3 packet (as
// the engine's descriptor holds it) or one layer-2 frame.  Such a record
// has no state id; the hash of its flow key stands in, so packets of one
// 5-tuple and direction share an id.
#include <bit>
#include <cstddef>
#include <cstring>

#include "hxk/clock.h"
#include "hxk/status.h"
#include "hxk/util.h"
#include "lumo2pf/lumo2pf_flowrec.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

constexpr uint8_t kProtoIcmp = 1, kProtoTcp = 6, kProtoUdp = 17, kProtoIcmp6 = 58;
constexpr uint8_t kFrameType = 4, kFrameTypeBlocked = 5;
constexpr uint8_t kDirIn = 1;

// The flow key (37 bytes, zero-filled):
//   layer 3, IPv4:  0 protocol | 1 source | 5 destination | 9 u16 source
//                   port, 11 destination port (ICMP: 9 code, 10 type)
//   layer 3, IPv6:  0 protocol | 1 source | 17 destination | 33 ports
//                   (ICMPv6: 33 code, 34 type)
//   layer 3, other families: 1 u32 the low half of the packet's length
//   layer 2:        0 zero | 1 u16 ethertype | 3 source MAC | 9 destination MAC
union __attribute__((packed)) L4Key {
  uint16_t ports[2];
  uint8_t icmp[2];  // code, type
};
struct __attribute__((packed)) FlowKey4 {
  uint8_t proto;
  uint8_t src[4];
  uint8_t dst[4];
  L4Key l4;
  uint8_t pad[24];
};
struct __attribute__((packed)) FlowKey6 {
  uint8_t proto;
  uint8_t src[16];
  uint8_t dst[16];
  L4Key l4;
};
struct __attribute__((packed)) FlowKeyOther {
  uint8_t proto;
  uint32_t len;
  uint8_t pad[32];
};
struct __attribute__((packed)) FlowKeyL2 {
  uint8_t zero;
  uint16_t ethertype;
  uint8_t src[6];
  uint8_t dst[6];
  uint8_t pad[22];
};
union FlowKey {
  FlowKey4 v4;
  FlowKey6 v6;
  FlowKeyOther other;
  FlowKeyL2 l2;
};
static_assert(sizeof(FlowKey4) == 37 && sizeof(FlowKey6) == 37 && sizeof(FlowKeyOther) == 37 &&
              sizeof(FlowKeyL2) == 37 && sizeof(FlowKey) == 37);

// The id is the platform's byte hash of the whole key (FNV-1a).  A zero
// byte only multiplies the hash by the prime, so a key's zero tail is one
// multiplication by the prime's power instead of a step per byte.  The
// leading bytes are hashed here, unrolled over their known count, rather
// than by the platform's loop.
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr uint64_t PrimePower(size_t n) {
  uint64_t p = 1;
  for (size_t i = 0; i < n; ++i) p *= kFnvPrime;
  return p;
}

// `used`: the key's leading bytes that may be set; the rest are zero.
template <size_t used>
uint64_t KeyId(const FlowKey& k) {
  static_assert(used <= sizeof(FlowKey));
  constexpr uint64_t tail = PrimePower(sizeof(FlowKey) - used);
  const auto* p = reinterpret_cast<const uint8_t*>(&k);
  uint64_t h = kFnvOffset;
#pragma GCC unroll 40
  for (size_t i = 0; i < used; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h * tail;
}

// The hash `h` carried over the low `n` bytes of `bytes`, in the order
// they lie in memory.
template <size_t n>
uint64_t StepsOf(uint64_t h, uint64_t bytes) {
  static_assert(std::endian::native == std::endian::little && n <= 8);
#pragma GCC unroll 8
  for (size_t i = 0; i < n; ++i) h = (h ^ ((bytes >> (8 * i)) & 0xff)) * kFnvPrime;
  return h;
}

// The drops of a flood mostly share protocol and addresses, so a thread
// keeps the hash over its last IPv4 key's protocol and addresses; the next
// key with the same ones hashes only its ports.  It starts as the hash of
// a zero lead, which is what such a key hashes to.
struct Lead4 {
  uint64_t addrs;  // source, destination as they lie in the key
  uint8_t proto;
  uint64_t hash;
};
constexpr uint64_t ZeroLeadHash() { return kFnvOffset * PrimePower(offsetof(FlowKey4, l4)); }
thread_local Lead4 tLead4 = {0, 0, ZeroLeadHash()};

// The id of an IPv4 key, read from its fields rather than from its bytes.
uint64_t KeyId4(uint8_t proto, const void* src, const void* dst, L4Key l4) {
  uint32_t s, d, ports;
  memcpy(&s, src, sizeof s);
  memcpy(&d, dst, sizeof d);
  memcpy(&ports, &l4, sizeof ports);
  const uint64_t addrs = s | uint64_t(d) << 32;
  Lead4& lead = tLead4;
  if (lead.addrs != addrs || lead.proto != proto) {
    lead.addrs = addrs;
    lead.proto = proto;
    lead.hash = StepsOf<8>((kFnvOffset ^ proto) * kFnvPrime, addrs);
  }
  return StepsOf<sizeof ports>(lead.hash, ports) * PrimePower(sizeof(FlowKey) - offsetof(FlowKey4, pad));
}

// The epoch second now.  Turning the uptime of now into epoch time gives
// the time of day's own second, so that is read alone.
uint32_t Now() {
  hxk_TimeVal tv;
  hxk_GetTimeOfDay(&tv);
  return uint32_t(tv.sec);
}

// What frames and packets share: one packet of `bytes` on the side of its
// direction, seen now.
void Common(LumoFlowRecord* r, uint16_t ethertype, uint32_t ruleId, uint8_t direction, uint32_t bytes) {
  r->len = kLumoFlowRecordLen;
  r->ethertype = ethertype;
  r->rule_bits = 1;
  r->rule_id[0] = ruleId;
  r->direction = direction;
  r->start = r->end = Now();
  int side = direction == kDirIn ? 0 : 1;
  r->packets[side] = 1;
  r->bytes[side] = bytes;
}

bool IsIcmp(const pf_pdesc* pd) {
  return (pd->af == PF_AF_INET && pd->proto == kProtoIcmp) || (pd->af == PF_AF_INET6 && pd->proto == kProtoIcmp6);
}
bool IsPorts(const pf_pdesc* pd) { return pd->proto == kProtoTcp || pd->proto == kProtoUdp; }

L4Key L4Of(const pf_pdesc* pd) {
  L4Key k{};
  if (IsIcmp(pd)) {
    k.icmp[0] = pd->hdr.icmp->icmp_code;
    k.icmp[1] = pd->hdr.icmp->icmp_type;
  } else if (pd->proto == kProtoTcp) {
    k.ports[0] = pd->hdr.tcp->th_sport;
    k.ports[1] = pd->hdr.tcp->th_dport;
  } else if (pd->proto == kProtoUdp) {
    k.ports[0] = pd->hdr.udp->uh_sport;
    k.ports[1] = pd->hdr.udp->uh_dport;
  }
  return k;
}

uint64_t PacketId(const pf_pdesc* pd) {
  if (pd->af == PF_AF_INET) return KeyId4(pd->proto, pd->src, pd->dst, L4Of(pd));
  FlowKey k{};
  if (pd->af == PF_AF_INET6) {
    k.v6.proto = pd->proto;
    memcpy(k.v6.src, pd->src, sizeof k.v6.src);
    memcpy(k.v6.dst, pd->dst, sizeof k.v6.dst);
    k.v6.l4 = L4Of(pd);
    return KeyId<sizeof(FlowKey6)>(k);
  }
  k.other.proto = pd->proto;
  if (!IsIcmp(pd) && !IsPorts(pd)) k.other.len = pd->tot_len & 0xffff;
  return KeyId<offsetof(FlowKeyOther, pad)>(k);
}

// One family's part of a packet record: ICMP type and code, ports (and the
// TCP window and flags), or the packet's length for other protocols.
template <class Family>
void PacketFamily(const pf_pdesc* pd, Family* f, uint64_t* other) {
  memcpy(f->src, pd->src, sizeof f->src);
  memcpy(f->dst, pd->dst, sizeof f->dst);
  L4Key l4 = L4Of(pd);
  if (IsIcmp(pd)) {
    f->p.gw.icmp[0] = l4.icmp[1];
    f->p.gw.icmp[1] = l4.icmp[0];
  } else if (IsPorts(pd)) {
    f->p.sport = l4.ports[0];
    f->p.dport = l4.ports[1];
    if (pd->proto == kProtoTcp) {
      f->p.tcp.window = pd->hdr.tcp->th_win;
      f->p.tcp.src_state = pd->hdr.tcp->th_flags;
    }
  } else {
    *other = pd->tot_len;
  }
}

// The headers a record is read from are there.
bool Whole(const pf_pdesc* pd) {
  if (!pd || !pd->eh || !pd->src || !pd->dst) return false;
  bool transport = IsPorts(pd) || pd->proto == kProtoIcmp || pd->proto == kProtoIcmp6;
  return !transport || pd->hdr.any;
}

}  // namespace

uint32_t LUMOConvertPfPDescToFlowRecord(const pf_pdesc* pd, const pfa_attrconn* connection, void* record, void* attrs,
                                        uint32_t room, uint16_t ethertype, uint32_t ruleId, uint8_t direction,
                                        uint8_t type) {
  static const char* const fn = "LUMOConvertPfPDescToFlowRecord";
  if (!record || !Whole(pd)) {
    printf("%s: invalid input\n", fn);
    return HXK_FAILURE;
  }
  uint32_t attrSize = connection ? pfa_get_attrlen(connection) : 0;
  if (uint64_t(kLumoFlowRecordLen) + attrSize > room) {
    printf("%s: not enough room for state+attrs, %ld+%d > %d\n", fn, long(kLumoFlowRecordLen), int(attrSize),
           int(room));
    return HXK_LIMIT_EXCEEDED;
  }
  if (IsPorts(pd) && pd->af != PF_AF_INET && pd->af != PF_AF_INET6) {
    printf("%s: unknown af: %d\n", fn, int(pd->af));
    return HXK_FAILURE;
  }
  auto* r = static_cast<LumoFlowRecord*>(record);
  Common(r, ethertype, ruleId, direction, pd->tot_len);
  r->nattrs = 0;
  r->type = type;
  r->proto = pd->proto;
  r->af = pd->af;
  memcpy(r->dst_mac, pd->eh, sizeof r->dst_mac);
  memcpy(r->src_mac, pd->eh + sizeof r->dst_mac, sizeof r->src_mac);
  r->conn_flags = 0;
  if (pd->state_marks & PF_MARK_ANY_TO_ANY) r->conn_flags |= kLumoFlowDefaultRule;
  if (pd->state_marks & PF_MARK_L7) r->conn_flags |= kLumoFlowL7Rule;
  uint64_t other = 0;
  if (pd->af == PF_AF_INET) {
    PacketFamily(pd, &r->u.v4, &other);
    if (other) r->u.v4.other = other;
  } else if (pd->af == PF_AF_INET6) {
    PacketFamily(pd, &r->u.v6, &other);
    if (other) r->u.v6.p.gw.control_id = other;
  }
  r->id = PacketId(pd);
  if (!connection || !attrs) return HXK_OK;
  uint32_t left = LumoFlowAttrRoom(room), count = 0, len = 0;
  int copied = pf_attrconn_copy(connection, static_cast<uint8_t*>(attrs), left, &count, &len);
  return LumoFlowTakeAttrs(fn, false, r, copied, count, len, left);
}

uint32_t LUMOConvertPfL2ToFlowRecord(const uint8_t* frame, uint16_t ethertype, uint32_t length, uint8_t verdict,
                                     uint32_t ruleId, uint8_t direction, void* record) {
  if (!frame || !record) {
    printf("%s: invalid input\n", "LUMOConvertPfL2ToFlowRecord");
    return HXK_FAILURE;
  }
  auto* r = static_cast<LumoFlowRecord*>(record);
  Common(r, ethertype, ruleId, direction, length);
  r->type = verdict == 0 ? kFrameType : kFrameTypeBlocked;
  memcpy(r->dst_mac, frame, sizeof r->dst_mac);
  memcpy(r->src_mac, frame + sizeof r->dst_mac, sizeof r->src_mac);
  FlowKey k{};
  k.l2.ethertype = ethertype;
  memcpy(k.l2.src, r->src_mac, sizeof k.l2.src);
  memcpy(k.l2.dst, r->dst_mac, sizeof k.l2.dst);
  r->id = KeyId<offsetof(FlowKeyL2, pad)>(k);
  return HXK_OK;
}

}  // namespace lumo
