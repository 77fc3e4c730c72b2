// Header parse of a received buffer into its flow key, with the header
// lengths and packet type the actions and offloads read. Every read is
// bounded by the first segment's length.
#include "quillan_parse.h"

#include <cstring>

namespace ozn::quillan {

uint32_t quillanPktTypeValues[4][256];

void Quillan_InitPktTypeArrays() {
  for (int i = 0; i < 256; ++i) {
    quillanPktTypeValues[0][i] = 0x20000061;
    quillanPktTypeValues[1][i] = 0x20000041;
    quillanPktTypeValues[2][i] = 0x60615241;
    quillanPktTypeValues[3][i] = 0x60415241;
  }
  quillanPktTypeValues[0][6] = 0x30000161;
  quillanPktTypeValues[0][17] = 0x30000261;
  quillanPktTypeValues[0][58] = 0x30000561;
  quillanPktTypeValues[1][6] = 0x30000141;
  quillanPktTypeValues[1][17] = 0x30000241;
  quillanPktTypeValues[1][1] = 0x30000541;
  quillanPktTypeValues[2][6] = 0x71615241;
  quillanPktTypeValues[2][17] = 0x72615241;
  quillanPktTypeValues[2][58] = 0x75615241;
  quillanPktTypeValues[3][6] = 0x71415241;
  quillanPktTypeValues[3][17] = 0x72415241;
  quillanPktTypeValues[3][1] = 0x75415241;
}

namespace {

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline void SetL2(hxk_QuillanMbuf* m, uint32_t l2) {
  m->txOffload = (m->txOffload & ~0x7Full) | (l2 & 0x7Fu);
}
inline void SetL3(hxk_QuillanMbuf* m, uint32_t l3) {
  m->txOffload = (m->txOffload & ~(0xFFull << 16)) | (static_cast<uint64_t>(l3 & 0xFFu) << 16);
}
inline void SetL4(hxk_QuillanMbuf* m, uint32_t l4) {
  m->txOffload = (m->txOffload & ~(0xFFull << 7)) | (static_cast<uint64_t>(l4 & 0xFFu) << 7);
}

void KeyFlagsVlan(QuillanFlowKey* k, uint16_t flags, uint16_t vlan) {
  uint16_t w = static_cast<uint16_t>((flags & 0xFu) | ((vlan & 0xFFFu) << 4));
  std::memcpy(k->b + 12, &w, 2);
}

struct L4Out {
  uint32_t word;
  uint8_t proto;
  uint32_t l4len;
};

// The IP header at `l3` (a byte offset into d, len bytes mapped); fills
// protocol, L3 and L4 lengths and the L4 word. Returns the verdict.
ParseVerdict ParseIp(const uint8_t* d, uint32_t len, uint32_t l3, bool v6, bool uplink, bool tunnelTyped,
                     uint32_t* l3len, L4Out* o, bool* marked, bool* geneve) {
  *marked = false;
  *geneve = false;
  uint8_t proto;
  if (!v6) {
    if (len < l3 + 20) return ParseVerdict::kSlow;
    const uint8_t* ip = d + l3;
    if ((ip[0] >> 4) != 4) return ParseVerdict::kSlow;
    if (Be16(ip + 6) & 0x3FFFu) return ParseVerdict::kSlow;
    *l3len = (ip[0] & 0xFu) * 4u;
    if (*l3len < 20) return ParseVerdict::kSlow;
    proto = ip[9];
  } else {
    if (len < l3 + 40 || len < 55) return ParseVerdict::kSlow;
    const uint8_t* ip = d + l3;
    if ((ip[0] >> 4) != 6) return ParseVerdict::kSlow;
    proto = ip[6];
    if (proto != 6 && proto != 17 && proto != 58) return ParseVerdict::kSlow;
    *l3len = 40;
  }
  uint32_t l4 = l3 + *l3len;
  o->proto = proto;
  o->word = 0;
  o->l4len = 0;
  switch (proto) {
    case 6:
      if (len < l4 + 20) return ParseVerdict::kSlow;
      o->l4len = (d[l4 + 12] >> 4) * 4u;
      std::memcpy(&o->word, d + l4, 4);
      break;
    case 17: {
      if (len < l4 + 8) return ParseVerdict::kSlow;
      uint16_t dport = Be16(d + l4 + 2);
      if (uplink && dport == 6081) {
        // decapsulation reads an IPv4 outer header at fixed offsets
        if (v6) return ParseVerdict::kSlow;
        *geneve = true;
        return ParseVerdict::kLookup;
      }
      if (!uplink && tunnelTyped) {
        *marked = true;
        return ParseVerdict::kLookup;
      }
      if (!v6 && (dport == 67 || dport == 68)) return ParseVerdict::kSlow;
      if (v6 && (dport == 546 || dport == 547)) return ParseVerdict::kSlow;
      o->l4len = 8;
      std::memcpy(&o->word, d + l4, 4);
      break;
    }
    case 1:
    case 58:
      if (len < l4 + 4) return ParseVerdict::kSlow;
      if (proto == 58 && d[l4] != 128 && d[l4] != 129) return ParseVerdict::kSlow;
      o->l4len = 4;
      o->word = static_cast<uint32_t>(d[l4]) | (static_cast<uint32_t>(d[l4 + 1]) << 16);
      break;
    default:
      break;
  }
  return ParseVerdict::kLookup;
}

void PutAddrs(QuillanFlowKey* k, const uint8_t* d, uint32_t l3, bool v6) {
  if (v6)
    std::memcpy(k->b + 24, d + l3 + 8, 32);
  else
    std::memcpy(k->b + 24, d + l3 + 12, 8);
}

// Geneve received on an uplink: only an IPv4 outer header with 20 bytes is
// decapsulated here (UDP at 34, Geneve at 42); the slow path handles any
// other outer form.
ParseVerdict ParseGeneve(hxk_QuillanMbuf* m, const ParsePort& port, QuillanFlowKey* k, uint16_t* flags,
                         uint16_t* vlan) {
  const uint8_t* d = hxk_QuillanMbufData(m);
  uint32_t len = m->dataLen;
  *flags |= QUILLAN_KEY_F_OVERLAY;
  m->packetType = 0;
  if (len < 50) return ParseVerdict::kSlow;
  if ((d[14] & 0xFu) != 5) return ParseVerdict::kSlow;
  if (static_cast<uint32_t>(Be16(d + 38)) + 20 != Be16(d + 16)) return ParseVerdict::kDrop;
  uint32_t vni = (static_cast<uint32_t>(d[46]) << 16) | (d[47] << 8) | d[48];
  if (vni == 0) return ParseVerdict::kSlow;
  k->b[20] = static_cast<uint8_t>(vni);
  k->b[21] = static_cast<uint8_t>(vni >> 8);
  k->b[22] = static_cast<uint8_t>(vni >> 16);
  if ((d[42] >> 6) != 0) return ParseVerdict::kDrop;
  uint32_t optLen = (d[42] & 63u) * 4u;
  uint32_t inner = 50 + optLen;
  if (len < inner + 14) return ParseVerdict::kSlow;
  if (optLen != 0) {
    const uint8_t* o = d + 50;
    bool plain = optLen == 8 && Be16(o) == 0x0104 && (o[2] & 0x7Fu) == 0 && (o[3] & 0x1Fu) == 1 &&
                 (o[7] & ~0x90u) == 0;
    if (!plain) return ParseVerdict::kSlow;
  } else if (d[43] & 0x40u) {
    return ParseVerdict::kDrop;
  }
  if (d[inner] & 1u) return ParseVerdict::kSlow;
  uint16_t et = Be16(d + inner + 12);
  uint32_t il2 = 14;
  *vlan = 0;
  if (et == 0x8100) {
    if (len < inner + 18) return ParseVerdict::kSlow;
    *vlan = Be16(d + inner + 14) & 0xFFFu;
    et = Be16(d + inner + 16);
    il2 = 18;
  }
  if (et != 0x0800 && et != 0x86DD) return ParseVerdict::kSlow;
  bool v6 = et == 0x86DD;
  if (v6) *flags |= QUILLAN_KEY_F_IPV6;
  uint32_t il3 = inner + il2, l3len = 0;
  L4Out o{};
  bool marked, gen;
  ParseVerdict v = ParseIp(d, len, il3, v6, false, false, &l3len, &o, &marked, &gen);
  if (v != ParseVerdict::kLookup) return v;
  std::memcpy(k->b, d + inner, 12);
  if (port.sampling) {
    PutAddrs(k, d, il3, v6);
    k->b[23] = o.proto;
    std::memcpy(k->b + 16, &o.word, 4);
  }
  m->packetType = quillanPktTypeValues[v6 ? 2 : 3][o.proto];
  return ParseVerdict::kLookup;
}

}  // namespace

ParseVerdict Quillan_ParseForKey(hxk_QuillanMbuf* m, const ParsePort& port, QuillanFlowKey* k) {
  std::memset(k, 0, sizeof *k);
  uint32_t len = m->dataLen;
  if (len < 14) return ParseVerdict::kDrop;
  const uint8_t* d = hxk_QuillanMbufData(m);
  uint16_t vlan;
  if (port.untaggedVlan != 0) {
    if (m->vlanTci != 0) return ParseVerdict::kDrop;
    vlan = port.untaggedVlan;
  } else {
    vlan = (m->olFlags & 1u) ? (m->vlanTci & 0xFFFu) : 0;
  }
  if (d[0] & 1u) return ParseVerdict::kSlow;
  uint16_t flags = 0;
  uint16_t inPort = static_cast<uint16_t>(port.index & 0x7Fu);
  bool overlay = port.overlay;

  if ((m->packetType >> 28) >= 3 && !port.sampling && !port.uplink) {
    if (((m->packetType >> 4) & 0xFu) == 6) flags |= QUILLAN_KEY_F_IPV6;
    if (overlay) flags |= QUILLAN_KEY_F_OVERLAY;
    std::memcpy(k->b, d, 12);
    if (overlay) {
      uint32_t l2 = m->txOffload & 0x7Fu, l3 = (m->txOffload >> 16) & 0xFFu;
      if (len < l2 + l3 || len < l2 + ((flags & QUILLAN_KEY_F_IPV6) ? 40u : 20u)) return ParseVerdict::kSlow;
      PutAddrs(k, d, l2, flags & QUILLAN_KEY_F_IPV6);
    }
    KeyFlagsVlan(k, flags, vlan);
    std::memcpy(k->b + 14, &inPort, 2);
    return ParseVerdict::kLookup;
  }

  SetL2(m, 14);
  uint16_t et = Be16(d + 12);
  if (et != 0x0800 && et != 0x86DD) return ParseVerdict::kSlow;
  bool v6 = et == 0x86DD;
  bool tunnelTyped = (m->packetType & 0xF000u) == 0x5000u;

  if (!v6 && !overlay && !port.sampling) {
    if (len < 34) return ParseVerdict::kSlow;
    const uint8_t* ip = d + 14;
    if ((ip[0] >> 4) != 4 || (Be16(ip + 6) & 0x3FFFu)) return ParseVerdict::kSlow;
    uint32_t l3len = (ip[0] & 0xFu) * 4u;
    if (l3len < 20) return ParseVerdict::kSlow;
    SetL3(m, l3len);
    uint32_t l4 = 14 + l3len;
    if (ip[9] == 6) {
      if (len < l4 + 20) return ParseVerdict::kSlow;
      m->packetType = 0x30000141;
      SetL4(m, (d[l4 + 12] >> 4) * 4u);
    } else if (ip[9] == 17) {
      if (len < l4 + 8) return ParseVerdict::kSlow;
      if (!port.uplink && tunnelTyped) {
        inPort |= 0x8000u;
      } else {
        uint16_t dport = Be16(d + l4 + 2);
        if (dport == 67 || dport == 68) return ParseVerdict::kSlow;
        m->packetType = 0x30000241;
        SetL4(m, 8);
      }
    } else {
      m->packetType = 0x20000041;
    }
    std::memcpy(k->b, d, 12);
    KeyFlagsVlan(k, 0, vlan);
    std::memcpy(k->b + 14, &inPort, 2);
    return ParseVerdict::kLookup;
  }

  if (v6) flags |= QUILLAN_KEY_F_IPV6;
  if (overlay && !port.uplink) flags |= QUILLAN_KEY_F_OVERLAY;
  if (port.sampling) flags |= QUILLAN_KEY_F_L4;
  uint32_t l3len = 0;
  L4Out o{};
  bool marked = false, geneve = false;
  ParseVerdict v = ParseIp(d, len, 14, v6, port.uplink, tunnelTyped, &l3len, &o, &marked, &geneve);
  if (v != ParseVerdict::kLookup) return v;
  SetL3(m, l3len);
  if (geneve) {
    flags &= static_cast<uint16_t>(~QUILLAN_KEY_F_IPV6);
    v = ParseGeneve(m, port, k, &flags, &vlan);
    if (v != ParseVerdict::kLookup) return v;
    KeyFlagsVlan(k, flags, vlan);
    std::memcpy(k->b + 14, &inPort, 2);
    return v;
  }
  std::memcpy(k->b, d, 12);
  if (marked) {
    inPort |= 0x8000u;
  } else {
    m->packetType = quillanPktTypeValues[v6 ? 0 : 1][o.proto];
    SetL4(m, o.l4len);
  }
  if (overlay || (flags & QUILLAN_KEY_F_L4)) PutAddrs(k, d, 14, v6);
  if (flags & QUILLAN_KEY_F_L4) {
    k->b[23] = o.proto;
    std::memcpy(k->b + 16, &o.word, 4);
  }
  KeyFlagsVlan(k, flags, vlan);
  std::memcpy(k->b + 14, &inPort, 2);
  return ParseVerdict::kLookup;
}

}  // namespace ozn::quillan
