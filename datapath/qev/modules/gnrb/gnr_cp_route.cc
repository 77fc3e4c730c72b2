// Routes, next hops and prefix lists from the agent. Entries carry their
// own lengths: each is checked against the bytes left before it is read,
// and a walk ends at the first that does not fit. An entry's length is one
// byte, which keeps only the low 8 bits of a route with many next hops:
// the length its next hops make is taken when its low byte agrees.
#include "gnr_hxklink.h"

namespace {

constexpr uint8_t kNhGatewayType = 1, kNhInterfaceType = 3, kNhNullType = 4;
constexpr uint8_t kAttrNextHops = 3;
constexpr uint32_t kAddFlags = 0x101, kDelRouteFlags = 0x103, kDelNhFlags = 0x101;
constexpr uint8_t kPolicyAfi = 2;

// ROUTE UPDATE: {hdr, instance id, deleted, added} then the entries.
struct __attribute__((packed)) RouteTlv {
  GnrCpHdr hdr;
  uint32_t instId;
  uint16_t numDel, numAdd;
};
static_assert(sizeof(RouteTlv) == 12);

// A delete entry; the destination has 4 or 16 bytes.
//  0               1               2               3
// +---------------+---------------+---------------+---------------+
// | entry length  |    family     |  sub-family   | prefix length |
// +---------------+---------------+---------------+---------------+
// |                destination (4 or 16 bytes) ...                |
struct __attribute__((packed)) RouteDelEntry {
  uint8_t len, afi, safi, plen;
  uint8_t dst[16];
};
// An add entry; attribute headers follow the destination.
// +---------------+---------------+---------------+---------------+
// | entry length  |  attributes   |    family     |  sub-family   |
// +---------------+---------------+---------------+---------------+
// |        controller flags       | prefix length | destination...|
struct __attribute__((packed)) RouteAddEntry {
  uint8_t len, numAttr, afi, safi;
  uint16_t flags;
  uint8_t plen;
  uint8_t dst[16];
};
struct __attribute__((packed)) RouteAttr {
  uint8_t type;
  uint8_t unused[2];
  uint8_t numNh;
};
// A next hop: {type, LIF name, gateway length L, L bytes of gateway}.
struct __attribute__((packed)) NextHop {
  uint8_t type;
  char lif[GNR_NAME_LEN];
  uint8_t gwLen;
  uint8_t gw[];
};
static_assert(sizeof(RouteAttr) == 4 && sizeof(NextHop) == 66);

// ROUTE NH UPDATE: {hdr, instance id, routes, 2 bytes} then entries.
struct __attribute__((packed)) RouteNhTlv {
  GnrCpHdr hdr;
  uint32_t instId;
  uint16_t numRoutes;
  uint8_t unused[2];
};
// A next-hop change entry; the destination has 4 or 16 bytes, the next
// hops to add and then those to remove follow it.
// +---------------+---------------+---------------+---------------+
// | entry length  |    family     |  sub-family   | prefix length |
// +---------------+---------------+---------------+---------------+
// |  to add       |  to remove    |            2 bytes            |
// +---------------+---------------+-------------------------------+
// |                destination (4 or 16 bytes) ...                |
struct __attribute__((packed)) RouteNhEntry {
  uint8_t len, afi, safi, plen, numAdd, numDel;
  uint8_t unused[2];
  uint8_t dst[16];
};
static_assert(sizeof(RouteNhTlv) == 12 && sizeof(RouteNhEntry) == 24);
constexpr uint32_t kNhEntryHead = offsetof(RouteNhEntry, dst);
constexpr uint32_t kAddEntryHead = offsetof(RouteAddEntry, dst);

struct __attribute__((packed)) PrefixListTlv {
  GnrCpHdr hdr;
  char name[GNR_NAME_LEN];
  uint32_t index;
  uint16_t numEntries;
};
struct __attribute__((packed)) PrefixEntry {
  uint8_t action, afi, plen;
  uint8_t prefix[16];
};
static_assert(sizeof(PrefixListTlv) == 74 && sizeof(PrefixEntry) == 19);

bool Accepted(uint8_t afi, uint8_t safi) { return afi == kAfiV4 || afi == kAfiV6 || safi == kSafiUnicast; }
uint32_t AddrLen(uint8_t afi) { return afi == kAfiV4 ? 4 : 16; }
uint32_t V4(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint32_t NameLen(const char* field) { return static_cast<uint32_t>(strnlen(field, GNR_NAME_LEN)); }
void YieldEvery(uint32_t i) {
  if ((i + 1) % kCpYieldEvery == 0) hxk_WorldYield();
}

// One entry of a walk: the bytes at `off` of the TLV, at least `fixed`
// long and no longer than what is left. Null ends the walk.
template <typename T>
const T* EntryAt(const GnrCpView& tlv, uint32_t off, uint32_t fixed) {
  if (!tlv.Fits(off, 1)) return nullptr;
  const uint8_t len = tlv.p[off];
  if (len < fixed || !tlv.Fits(off, len)) return nullptr;
  return reinterpret_cast<const T*>(tlv.p + off);
}

// The bytes of `n` next-hop records at `off`, all inside the TLV; false
// when one is cut.
bool NextHopBytes(const GnrCpView& tlv, uint32_t off, uint32_t n, uint32_t* bytes) {
  *bytes = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const auto* nh = tlv.At<NextHop>(off + *bytes);
    if (nh == nullptr || nh->gwLen > 16 || !tlv.Fits(off + *bytes, sizeof(NextHop) + nh->gwLen)) return false;
    *bytes += sizeof(NextHop) + nh->gwLen;
  }
  return true;
}

// The length of the entry at `off` (its first byte is there): `head`
// bytes and the `n` next hops after them when that agrees with the length
// byte in its low 8 bits, else the byte.
uint32_t EntryLength(const GnrCpView& tlv, uint32_t off, uint32_t head, uint32_t n) {
  const uint8_t byte = tlv.p[off];
  uint32_t bytes = 0;
  if (!NextHopBytes(tlv, off + head, n, &bytes)) return byte;
  const uint32_t counted = head + bytes;
  return (counted & 0xffu) == byte ? counted : byte;
}

// An add entry's length: its one next-hop attribute counted.
uint32_t AddEntryLength(const GnrCpView& tlv, uint32_t off) {
  const auto* e = tlv.At<RouteAddEntry>(off);
  const uint32_t attrOff = off + kAddEntryHead + AddrLen(e == nullptr ? 0 : e->afi);
  const auto* attr = tlv.At<RouteAttr>(attrOff);
  if (e == nullptr || e->numAttr != 1 || attr == nullptr || attr->type != kAttrNextHops) return tlv.p[off];
  return EntryLength(tlv, off, attrOff + sizeof(RouteAttr) - off, attr->numNh);
}

uint32_t NhEntryLength(const GnrCpView& tlv, uint32_t off) {
  const auto* e = tlv.At<RouteNhEntry>(off);
  if (e == nullptr) return tlv.p[off];
  return EntryLength(tlv, off, kNhEntryHead + AddrLen(e->afi), uint32_t{e->numAdd} + e->numDel);
}

// The next hops of an entry, each inside [p, end); false when one is cut.
template <typename Fn>
bool ForEachNextHop(const uint8_t*& p, const uint8_t* end, uint32_t n, Fn fn) {
  for (uint32_t i = 0; i < n; ++i) {
    if (end - p < static_cast<long>(sizeof(NextHop))) return GnrCpMalformed();
    const auto* nh = reinterpret_cast<const NextHop*>(p);
    if (nh->gwLen > 16 || end - p < static_cast<long>(sizeof(NextHop) + nh->gwLen)) return GnrCpMalformed();
    uint8_t gw[16] = {};
    std::memcpy(gw, nh->gw, nh->gwLen);
    fn(i, *nh, gw);
    p += sizeof(NextHop) + nh->gwLen;
  }
  return true;
}

HXK_ReturnStatus AddNextHop(uint32_t entry, uint32_t n, uint32_t i, const NextHop& nh, const uint8_t* gw, bool v6,
                            const uint8_t* dst, uint32_t plen, uint32_t instId, uint32_t* flags) {
  const uint32_t d4 = V4(dst), g4 = V4(gw), mask = GnrLenToMask(plen);
  HXK_ReturnStatus st;
  switch (nh.type) {
    case kNhNullType:
      *flags |= kRtBlackhole;
      st = v6 ? GnrUpdateRoutev6(kRouteOpAdd, *flags, dst, plen, nullptr, instId, nullptr, 0)
              : GnrUpdateRoute(kRouteOpAdd, *flags, d4, mask, 0, instId, nullptr, 0, nullptr, nullptr);
      if (st != HXK_OK && i != 0 && n > 1)
        GNR_LOG(1,
                "CP:Route Add: Entry %d: with NULL  nh failed as non null nh added for IP - prefix = 0x%x, "
                "prefixLength= %d",
                entry, Be32(d4), plen);
      else if (st != HXK_OK)
        GNR_LOGST(2, st,
                  "CP:Route Add: Entry %d: Unable to Add prefix = 0x%x/%d, with null nh as non null nh exist  "
                  "status: %s",
                  entry, Be32(d4), plen, St(st));
      return st;
    case kNhGatewayType:
      *flags |= kRtGateway;
      st = v6 ? GnrUpdateRoutev6(kRouteOpAdd, *flags, dst, plen, gw, instId, nh.lif, NameLen(nh.lif))
              : GnrUpdateRoute(kRouteOpAdd, *flags, d4, mask, g4, instId, nullptr, 0, nullptr, nullptr);
      if (st != HXK_OK && g4 == 0 && !v6)
        GNR_LOG(1, "CP:Route Add: Entry %d: Ignoring connected routes with 0 IP - prefix = 0x%x/%d, gw = 0x%x", entry,
                Be32(d4), plen, 0u);
      else if (st != HXK_OK)
        GNR_LOGST(2, st, "CP:Route Add: Entry %d: Unable to Add prefix = 0x%x/%d, gw = 0x%x status: %s", entry,
                  Be32(d4), plen, Be32(g4), St(st));
      return st;
    case kNhInterfaceType:
      *flags |= kRtInterface;
      st = v6 ? GnrUpdateRoutev6(kRouteOpAdd, *flags, dst, plen, gw, instId, nh.lif, NameLen(nh.lif))
              : GnrUpdateRoute(kRouteOpAdd, *flags, d4, mask, g4, instId, nh.lif, NameLen(nh.lif), nullptr, nullptr);
      if (st != HXK_OK)
        GNR_LOGST(2, st,
                  "CP:Route Add: Entry %d: Unable to Add prefix = 0x%x/%d, with null nh as non interface null "
                  "nhexist  status: %s",
                  entry, Be32(d4), plen, St(st));
      return st;
    default:
      GNR_LOG(2, "CP:Route Update: prefix:0x%x/%d, NH = 0x%x, Next Hop Type is not regular", Be32(d4), plen, Be32(g4));
      return HXK_BAD_PARAM;
  }
}

// One added route of `len` bytes: its attributes and their next hops.
HXK_ReturnStatus AddRoute(uint32_t entry, const RouteAddEntry& e, uint32_t len, uint32_t instId) {
  const bool v6 = e.afi == kAfiV6;
  if (e.plen > (v6 ? 128 : 32)) {
    GNR_LOG(2, "CP:Route Add: Entry %d: Incorrect %s prefix Length %d skipping entry", entry, v6 ? "IPv6" : "IPv4",
            e.plen);
    GnrCpMalformed();
    return HXK_BAD_PARAM;
  }
  const uint8_t* base = reinterpret_cast<const uint8_t*>(&e);
  const uint8_t* end = base + len;
  const uint8_t* attrs = base + kAddEntryHead + AddrLen(e.afi);
  if (e.numAttr == 0) {
    GNR_LOG(2, "CP:Route Add: Entry %d: Nexthop not found in the route entry skipping entry", entry);
    return HXK_BAD_PARAM;
  }
  HXK_ReturnStatus st = HXK_OK;
  for (uint32_t a = 0; a < e.numAttr; ++a) {
    const uint8_t* at = attrs + 4 * a;
    if (end - at < static_cast<long>(sizeof(RouteAttr))) return GnrCpMalformed(), HXK_BAD_PARAM;
    const auto* attr = reinterpret_cast<const RouteAttr*>(at);
    if (attr->type != kAttrNextHops) {
      GNR_LOG(1, "CP:Route Add: Entry %d Unsupported Route Attribute type %d skipping Attribute", entry, attr->type);
      continue;
    }
    if (attr->numNh == 0) {
      GNR_LOG(2, "CP:Route Add: Entry %d: Nexthop not found in the route entry skipping entry", entry);
      return HXK_BAD_PARAM;
    }
    uint32_t flags = kAddFlags;
    const uint8_t* p = at + sizeof(RouteAttr);
    ForEachNextHop(p, end, attr->numNh, [&](uint32_t i, const NextHop& nh, const uint8_t* gw) {
      st = AddNextHop(entry, attr->numNh, i, nh, gw, v6, e.dst, e.plen, instId, &flags);
    });
  }
  return st;
}

void DeleteRoutes(const GnrCpView& tlv, uint32_t* off, uint32_t n, uint32_t instId) {
  for (uint32_t i = 0; i < n; ++i, YieldEvery(i)) {
    const auto* e = EntryAt<RouteDelEntry>(tlv, *off, 4);
    if (e == nullptr || e->len < 4 + AddrLen(e->afi)) {
      GNR_LOG(2, "CP:Route Delete: Error in message parsing running length %u is greater than total length %u",
              *off + (tlv.Fits(*off, 1) ? tlv.p[*off] : 0), tlv.len);
      GnrCpMalformed();
      *off = tlv.len;
      return;
    }
    *off += e->len;
    if (!Accepted(e->afi, e->safi)) {
      GNR_LOG(2, "CP:Route Delete: Unsupported Protocol family afi = %d, safi= %d, skipping entry", e->afi, e->safi);
      continue;
    }
    const bool v6 = e->afi != kAfiV4;
    if (e->plen > (v6 ? 128 : 32) && (!v6 || e->afi == kAfiV6)) {
      GNR_LOG(2, "CP:Route Delete: Incorrect IPV4 prefix Length %d skipping the entry", e->plen);
      GnrCpMalformed();
      continue;
    }
    HXK_ReturnStatus st =
        v6 ? GnrUpdateRoutev6(kRouteOpDelete, kDelRouteFlags, e->dst, e->plen, nullptr, instId, nullptr, 0)
           : GnrUpdateRoute(kRouteOpDelete, kDelRouteFlags, V4(e->dst), GnrLenToMask(e->plen), 0, instId, nullptr, 0,
                            nullptr, nullptr);
    if (st != HXK_OK && !v6) {
      const uint8_t* b = e->dst;
      GNR_LOGST(2, st, "CP:Route Delete: Unable to Delete prefix =%u.%u.%u.%u, prefixLength = %d status: %s", b[0],
                b[1], b[2], b[3], e->plen, St(st));
    }
  }
}

void AddRoutes(const GnrCpView& tlv, uint32_t off, uint32_t n, uint32_t instId) {
  for (uint32_t i = 0; i < n; ++i, YieldEvery(i)) {
    const uint32_t len = tlv.Fits(off, 1) ? AddEntryLength(tlv, off) : 0;
    const auto* e = reinterpret_cast<const RouteAddEntry*>(tlv.p + off);
    if (len < kAddEntryHead || !tlv.Fits(off, len) || len < kAddEntryHead + AddrLen(e->afi)) {
      GNR_LOG(2, "CP:Route Add: Error in message parsing processed length is greater than total message length");
      GnrCpMalformed();
      return;
    }
    off += len;
    if (!Accepted(e->afi, e->safi) || (e->afi != kAfiV4 && e->afi != kAfiV6)) {
      GNR_LOG(2, "CP:Route Add: Entry %d : Unsupported Protocol family afi = %d, safi= %d skipping entry", i, e->afi,
              e->safi);
      GnrCpMalformed();
      continue;
    }
    AddRoute(i, *e, len, instId);
  }
}

}  // namespace

void GnrCpProcessRouteUpdateMessage(const GnrCpView& tlv) {
  const auto* r = tlv.At<RouteTlv>();
  if (r == nullptr) {
    GnrCpMalformed();
    return;
  }
  const uint32_t id = Be32(r->instId), numDel = Be16(r->numDel), numAdd = Be16(r->numAdd);
  GNR_LOG(1, "CP:Received GNR Route Update: [I:0x%x], numAdd = %d, numDel = %d\n", id, static_cast<int>(numAdd),
          static_cast<int>(numDel));
  GnrInstance* inst =
      GnrCpFindInstance(id, "Route Update", "CP:Route Update: GNR instance for [I:0x%x] not found status: %s");
  if (inst == nullptr) return;
  if (numDel == 0 && numAdd == 0) {
    GnrCountCp(inst, kCpRouteEom);
    // It takes the instance lock itself.
    if (inst->flags & kInstRouteSoftFlush) GnrRouteProcessSoftFlushComplete(inst);
    GnrReadUnlock(gnrListLock);
    return;
  }
  inst->cpCounter[kCpRouteAdd] += numAdd;
  inst->cpCounter[kCpRouteDel] += numDel;
  GnrReadUnlock(gnrListLock);
  uint32_t off = sizeof(RouteTlv);
  DeleteRoutes(tlv, &off, numDel, id);
  AddRoutes(tlv, off, numAdd, id);
}

void GnrCpProcessRouteNHUpdateMessage(const GnrCpView& tlv) {
  const auto* r = tlv.At<RouteNhTlv>();
  if (r == nullptr) {
    GnrCpMalformed();
    return;
  }
  const uint32_t id = Be32(r->instId), n = Be16(r->numRoutes);
  GNR_LOG(1, "CP:Received GNR Route NH Update: [I:0x%x], numRoute = %d\n", id, static_cast<int>(n));
  if (n == 0) return;
  GnrInstance* inst =
      GnrCpFindInstance(id, "Route NH Update", "CP:Route NH Update: GNR instance [I:0x%x] not found%.0s");
  if (inst == nullptr) return;
  GnrReadUnlock(gnrListLock);
  uint32_t off = sizeof(RouteNhTlv);
  for (uint32_t i = 0; i < n; ++i, YieldEvery(i)) {
    const uint32_t len = tlv.Fits(off, 1) ? NhEntryLength(tlv, off) : 0;
    const auto* e = reinterpret_cast<const RouteNhEntry*>(tlv.p + off);
    if (len < kNhEntryHead || !tlv.Fits(off, len) || len < kNhEntryHead + AddrLen(e->afi)) {
      GNR_LOG(2, "CP:Route NH Update: Error in message parsing processed length is greater than total message length");
      GnrCpMalformed();
      return;
    }
    off += len;
    if (!Accepted(e->afi, e->safi)) {
      GNR_LOG(2, "CP:Route NH Update : Entry %d : Unsupported Protocol family afi = %d, safi= %d skipping entry", i,
              e->afi, e->safi);
      continue;
    }
    const bool v6 = e->afi != kAfiV4;
    if (e->plen > (v6 ? 128 : 32)) {
      GNR_LOG(2, "CP:Route NH Update: Entry %d: Incorrect %s prefix Length %d skipping entry", i, v6 ? "IPv6" : "IPv4",
              e->plen);
      GnrCpMalformed();
      continue;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(e) + kNhEntryHead + AddrLen(e->afi);
    const uint8_t* end = reinterpret_cast<const uint8_t*>(e) + len;
    uint32_t flags = kAddFlags;
    if (!ForEachNextHop(p, end, e->numAdd, [&](uint32_t j, const NextHop& nh, const uint8_t* gw) {
          AddNextHop(i, e->numAdd, j, nh, gw, v6, e->dst, e->plen, id, &flags);
        }))
      continue;
    ForEachNextHop(p, end, e->numDel, [&](uint32_t, const NextHop& nh, const uint8_t* gw) {
      if (nh.type == kNhInterfaceType || nh.type == kNhNullType) return;
      if (nh.type != kNhGatewayType) {
        GNR_LOG(2, "CP:Route NH Update DEL: dst:%u.%u.%u.%u, prefixLen =%d, Next Hop Type is incorrect(%d)", e->dst[0],
                e->dst[1], e->dst[2], e->dst[3], e->plen, nh.type);
        return;
      }
      HXK_ReturnStatus st = v6 ? GnrUpdateRoutev6(kRouteOpDelete, kDelNhFlags, e->dst, e->plen, gw, id, nullptr, 0)
                               : GnrUpdateRoute(kRouteOpDelete, kDelNhFlags, V4(e->dst), GnrLenToMask(e->plen), V4(gw),
                                                id, nullptr, 0, nullptr, nullptr);
      if (st != HXK_OK && !v6)
        GNR_LOGST(2, st,
                  "CP:Route NH Update DEL: Entry %d: Unable to Delete NH prefix = %u.%u.%u.%u, prefixLength= %d, gw = "
                  "%u.%u.%u.%u status: %s",
                  i, e->dst[0], e->dst[1], e->dst[2], e->dst[3], e->plen, gw[0], gw[1], gw[2], gw[3], St(st));
    });
  }
}

void GnrCpProcessPrefixListUpdate(const GnrCpView& tlv) {
  const auto* t = tlv.At<PrefixListTlv>();
  if (t == nullptr) {
    GnrCpMalformed();
    return;
  }
  const uint32_t index = Be32(t->index), n = Be16(t->numEntries);
  GnrCpName name(t->name);
  GNR_LOG(1, "CP:Received GNR prefix list Update: name=%s, index=%u, entries=%u\n", name.text, index, n);
  if (!tlv.FitsRecords(sizeof(PrefixListTlv), n, sizeof(PrefixEntry))) {
    GNR_LOG(2, "CP:Prefix list Update: %u entries run past the TLV of %u bytes", n, tlv.len);
    GnrCpMalformed();
    return;
  }
  GnrPolicyLockTableHash(1);
  GnrPolicyTable* table = GnrPolicyTableGetById(index);
  if (table == nullptr) {
    table = GnrPolicyTableCreate(index, t->name);
    if (table == nullptr) {
      GNR_LOGST(2, HXK_FAILURE, "CP:Create policy table fail: name=%s, index=%u status: %s", name.text, index,
                St(HXK_FAILURE));
      GnrPolicyUnlockTableHash(1);
      return;
    }
    GnrPolicyInsertTableHash(table);
  }
  GnrWriteLock(table->lock);
  GnrMarkDeletePolicy(table);
  for (uint32_t i = 0; i < n; ++i) {
    const auto& e = *tlv.At<PrefixEntry>(static_cast<uint32_t>(sizeof(PrefixListTlv) + i * sizeof(PrefixEntry)));
    if (e.action != kPolicyAllow && e.action != kPolicyDeny) {
      GNR_LOGST(2, HXK_FAILURE, "CP:Invalid policy action: %u status: %s", e.action, St(HXK_FAILURE));
    } else if (e.afi != kPolicyAfi) {
      GNR_LOGST(2, HXK_FAILURE, "CP:Invalid policy afi: %u status: %s", e.afi, St(HXK_FAILURE));
    } else if (e.plen > 32) {
      GnrCpMalformed();
    } else {
      GnrUpdatePolicyLocked(kPolicyOpAdd, V4(e.prefix), e.plen, e.action, table);
    }
  }
  GnrDeleteMarkedPolicy(table);
  GnrWriteUnlock(table->lock);
  GnrPolicyUnlockTableHash(1);
  GnrInstanceForEachNonLocal(GnrPolicyUpdateGenNum, nullptr);
}
