// The IPv6 port database of a filter: bindings by (VLAN, MAC, address)
// learnt by ND and DHCPv6 snooping, in a hash table and on the aging or the
// stale list. DHCPv6 wins over ND for one key; only ND bindings go stale.
// IPv6 bindings expire when the clock reaches their expiry. Changes run
// with the filter write-locked.
#include "swsec_int.h"

namespace ozn::swsec {
namespace {

constexpr hxk_uint32 kBuckets = 32;
constexpr hxk_uint32 kKeyLen = 24;

bool OnAging(const SwSecV6Binding* b) { return b->aging.next != nullptr; }

template <Link SwSecV6Binding::*M>
void InsertOrdered(List& l, SwSecV6Binding* b) {
  Link* at = l.head.next;
  while (at != &l.head && Of<SwSecV6Binding, M>(at)->expiryTs <= b->expiryTs) at = at->next;
  l.InsertBefore(at, &(b->*M));
}

template <Link SwSecV6Binding::*M, class Fn>
void ForEach(List& l, Fn fn) {
  Link* at = l.head.next;
  while (at != &l.head) {
    Link* next = at->next;
    if (!fn(Of<SwSecV6Binding, M>(at))) return;
    at = next;
  }
}

hxk_uint32 NumV6(const SwSecFilter* f) { return f->numNdVmi + f->numDhcpv6Vmi; }

void Record(const SwSecV6Binding* b, hxk_uint8* r, bool dhcpFlag) {
  std::memcpy(r, &b->vlanId, 2);
  std::memcpy(r + 2, b->macAddr, 6);
  r[8] = 0;
  std::memcpy(r + 12, b->ipv6Addr, 16);
  r[28] = dhcpFlag && b->discMethod == SWSEC_DISC_DHCPV6 ? 1 : 0;
  r[30] = b->discMethod;
}

#define V6FMT "%hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx"
#define V6ARGS(a)                                                                                              \
  Get16(a), Get16((a) + 2), Get16((a) + 4), Get16((a) + 6), Get16((a) + 8), Get16((a) + 10), Get16((a) + 12), \
      Get16((a) + 14)
#define MACFMT "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx"
#define MACARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

void PostMsg(SwSecFilter* f, hxk_uint32 op, const SwSecV6Binding* b) {
  hxk_uint8 record[32] = {};
  Record(b, record, true);
  SwSecPostPortDbRecord(f, op, record);
}

void ToStale(SwSecFilter* f, SwSecV6Binding* b) {
  f->v6StaleList.PushBack(&b->stale);
  f->numExpiredNdVmi++;
}

}  // namespace

HXK_ReturnStatus SwSecV6VmiHashAlloc(ozn_HashTable** out) {
  auto* t = static_cast<ozn_HashTable*>(SwSec_HeapAlloc(OZN_HASH_LIST_TABLE_SIZE(kBuckets)));
  if (t == nullptr) {
    SWSEC_ERR(HXK_NO_MEMORY, "Could not allocate VMI hash(%s).", hxk_StatusToString(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  ozn_HashListInit(t, 0, kBuckets, kKeyLen, offsetof(SwSecV6Binding, vlanId), offsetof(SwSecV6Binding, hash),
                   OZN_HASH_KEY_BYTES, OZN_HASH_BUCKET_UNLIMITED, nullptr, nullptr);
  *out = t;
  return HXK_OK;
}

SwSecV6Binding* SwSecFindV6Vmi(SwSecFilter* f, const hxk_uint8* key) {
  if (NumV6(f) == 0) return nullptr;
  ozn_HashLink* l = ozn_HashFind(f->v6VmiHash, key);
  return l ? static_cast<SwSecV6Binding*>(ozn_HashObjectOf(f->v6VmiHash, l)) : nullptr;
}

bool SwSecMatchV6IgnoreList(const SwSecIgnoreEntry* list, hxk_uint32 n, hxk_uint16 vlan, const hxk_uint8* mac,
                            const hxk_uint8* ipv6) {
  for (hxk_uint32 i = 0; i < n; ++i) {
    SwSecIgnoreEntry e;
    std::memcpy(&e, &list[i], sizeof e);
    if ((e.flags & SWSEC_ENTRY_VLAN) && e.vlanId != vlan) continue;
    if ((e.flags & SWSEC_ENTRY_MAC) && std::memcmp(e.mac, mac, 6) != 0) continue;
    if (e.flags & SWSEC_ENTRY_IPV6) {
      if (std::memcmp(e.addr, ipv6, 16) != 0) continue;
    } else if (e.flags & SWSEC_ENTRY_IPV4) {
      continue;
    }
    return true;
  }
  return false;
}

void SwSecRefreshV6VmiExpiryTs(SwSecFilter* f, SwSecV6Binding* b, hxk_int64 expiry) {
  b->expiryTs = expiry;
  if (OnAging(b)) {
    List::Unlink(&b->aging);
  } else {
    List::Unlink(&b->stale);
    f->numExpiredNdVmi--;
  }
  InsertOrdered<&SwSecV6Binding::aging>(f->v6AgingList, b);
  SwSecUpdateFilterAging(f);
}

HXK_ReturnStatus SwSecDelV6Vmi(SwSecFilter* f, SwSecV6Binding* b) {
  SWSEC_LOG(1, "Filter %#x Deleting V6 VMI VLAN: %u, IP: " V6FMT " MAC: " MACFMT " discMethod: %#x, expiryTs: %lu",
            f->portId, b->vlanId, V6ARGS(b->ipv6Addr), MACARGS(b->macAddr), b->discMethod,
            static_cast<unsigned long>(b->expiryTs));
  const bool aging = OnAging(b);
  if (aging) {
    List::Unlink(&b->aging);
  } else {
    List::Unlink(&b->stale);
    f->numExpiredNdVmi--;
  }
  ozn_HashListRemove(f->v6VmiHash, ozn_HashListBucketOf(f->v6VmiHash, &b->vlanId), &b->hash);
  if (b->discMethod == SWSEC_DISC_DHCPV6) {
    f->totalDuidLen -= b->duidLen;
    SwSec_HeapFree(Duid(b));
    SetDuid(b, nullptr);
    f->numDhcpv6Vmi--;
  } else {
    f->numNdVmi--;
  }
  PostMsg(f, 1, b);
  SwSec_HeapFree(b);
  if (aging) SwSecUpdateFilterAging(f);
  return HXK_OK;
}

HXK_ReturnStatus SwSecAddV6Vmi(SwSecFilter* f, const SwSecV6Binding* t) {
  SwSec_AssertFilterIsLocked(f, true);
  if (SwSecMatchV6IgnoreList(f->ignoreList, f->portIgnoreListSize, t->vlanId, t->macAddr, t->ipv6Addr)) {
    Count(f, SWSEC_STAT_LEARN_V6_IGNORE);
    return HXK_WOULD_BLOCK;
  }
  const bool nd = t->discMethod == SWSEC_DISC_ND;
  if (!nd && t->duidLen > kMaxDuidLen) {
    SWSEC_THROT("Filter %#x DUID of %u bytes is longer than %u", f->portId, t->duidLen, kMaxDuidLen);
    return HXK_BAD_PARAM;
  }
  const hxk_int64 now = Uptime();
  if (SwSecV6Binding* old = SwSecFindV6Vmi(f, reinterpret_cast<const hxk_uint8*>(&t->vlanId))) {
    const bool oldNd = old->discMethod == SWSEC_DISC_ND;
    if (oldNd && nd) {
      SwSecRefreshV6VmiExpiryTs(f, old, now + f->ndSnoopedAgeout);
      return HXK_OK;
    }
    if (!oldNd && !nd) {
      std::memcpy(old->serverAddr, t->serverAddr, 16);
      old->valLifetime = t->valLifetime;
      old->prefLifetime = t->prefLifetime;
      SwSecRefreshV6VmiExpiryTs(f, old, now + static_cast<hxk_int64>(t->valLifetime));
      return HXK_OK;
    }
    if (!oldNd) return HXK_OK;  // an address DHCPv6 granted is not taken over by ND
    SwSecDelV6Vmi(f, old);
  }
  if (nd && f->numNdVmi >= f->maxNdVmi) {
    if (f->v6StaleList.Empty()) {
      SWSEC_THROT("Filter %#x Max ND Snooped IP limit of %u reached for port %#x", f->portId, f->maxNdVmi, f->portId);
      return HXK_LIMIT_EXCEEDED;
    }
    SwSecDelV6Vmi(f, Of<SwSecV6Binding, &SwSecV6Binding::stale>(f->v6StaleList.First()));
  }
  if (!nd && f->numDhcpv6Vmi >= f->maxDhcpv6Vmi) {
    SWSEC_THROT("Filter %#x Max DHCPv6 Snooped IP limit of %u reached for port %#x", f->portId, f->maxDhcpv6Vmi,
                f->portId);
    return HXK_LIMIT_EXCEEDED;
  }
  auto* b = static_cast<SwSecV6Binding*>(SwSec_HeapAlloc(sizeof(SwSecV6Binding)));
  if (b == nullptr) {
    SWSEC_THROT("Filter %#x v6vmi alloc failed", f->portId);
    return HXK_NO_MEMORY;
  }
  std::memcpy(b, t, sizeof *b);
  b->aging = b->stale = {nullptr, nullptr};
  b->hash = {nullptr, nullptr};
  if (nd) {
    std::memset(reinterpret_cast<hxk_uint8*>(b) + 88, 0, 38);
  } else {
    // The binding owns its own copy; without one it could never be matched
    // by DUID again, so none is made.
    hxk_uint8* copy = nullptr;
    if (t->duidLen != 0) {
      const hxk_uint8* src = Duid(t);
      if (src == nullptr || (copy = static_cast<hxk_uint8*>(SwSec_HeapAlloc(t->duidLen))) == nullptr) {
        SWSEC_THROT("Filter %#x v6vmi alloc failed", f->portId);
        SwSec_HeapFree(b);
        return HXK_NO_MEMORY;
      }
      std::memcpy(copy, src, t->duidLen);
    }
    SetDuid(b, copy);
  }
  if (nd) {
    f->numNdVmi++;
  } else {
    f->numDhcpv6Vmi++;
    f->totalDuidLen += b->duidLen;
  }
  ozn_HashListInsertHead(f->v6VmiHash, ozn_HashListBucketOf(f->v6VmiHash, &b->vlanId), &b->hash);
  if (nd && b->expiryTs <= now && !GetDeleteExpiry()) {
    InsertOrdered<&SwSecV6Binding::stale>(f->v6StaleList, b);
    f->numExpiredNdVmi++;
  } else {
    InsertOrdered<&SwSecV6Binding::aging>(f->v6AgingList, b);
    SwSecUpdateFilterAging(f);
  }
  PostMsg(f, 0, b);
  SWSEC_LOG(1, "Filter %#x Added IP to PortDB VLAN: %u, IP: " V6FMT " MAC: " MACFMT " discMethod: %#x, expiryTs: %lu",
            f->portId, b->vlanId, V6ARGS(b->ipv6Addr), MACARGS(b->macAddr), b->discMethod,
            static_cast<unsigned long>(b->expiryTs));
  return HXK_OK;
}

void SwSecIgnoreListDelPortDbV6(SwSecFilter* f) {
  auto hit = [f](SwSecV6Binding* b) {
    if (SwSecMatchV6IgnoreList(f->ignoreList, f->portIgnoreListSize, b->vlanId, b->macAddr, b->ipv6Addr))
      SwSecDelV6Vmi(f, b);
    return true;
  };
  ForEach<&SwSecV6Binding::stale>(f->v6StaleList, hit);
  ForEach<&SwSecV6Binding::aging>(f->v6AgingList, hit);
}

void SwSecFlushV6VmiByDiscoveryMethod(SwSecFilter* f, hxk_uint32 mask) {
  const hxk_uint32 m = mask & (SWSEC_DISC_ND | SWSEC_DISC_DHCPV6);
  SWSEC_LOG(1, "Filter %#x Flush, delMask: %#x, %#x", f->portId, mask, m);
  if (m & SWSEC_DISC_ND) {
    ForEach<&SwSecV6Binding::stale>(f->v6StaleList, [f](SwSecV6Binding* b) {
      SwSecDelV6Vmi(f, b);
      return true;
    });
  }
  ForEach<&SwSecV6Binding::aging>(f->v6AgingList, [f, m](SwSecV6Binding* b) {
    if (b->discMethod & m) SwSecDelV6Vmi(f, b);
    return true;
  });
}

HXK_ReturnStatus SwSecConfigIpv6Discovery(SwSecFilter* f, hxk_uint8 dhcpv6, hxk_uint8 nd, bool flush) {
  SWSEC_LOG(1, "Filter %#x Config IPv6 Discovery - dhcpv6: %s, nd: %s", f->portId, dhcpv6 ? "true" : "false",
            nd ? "true" : "false");
  const hxk_uint32 bits = SWSEC_DISC_ND | SWSEC_DISC_DHCPV6;
  const hxk_uint32 next = (nd ? hxk_uint32(SWSEC_DISC_ND) : 0u) | (dhcpv6 ? hxk_uint32(SWSEC_DISC_DHCPV6) : 0u);
  const hxk_uint32 cur = f->discFeatures & bits;
  if (next == cur) return HXK_OK;
  const hxk_uint32 off = cur & ~next;
  SWSEC_LOG(1, "oldConfig: %#x, newConfig: %#x, toFlush: %#x", cur, next, off);
  if (off != 0 && flush) SwSecFlushV6VmiByDiscoveryMethod(f, off);
  if (off & SWSEC_DISC_DHCPV6)
    while (!f->dhcpv6Reqs.Empty())
      SwSecDelDhcpV6Req(f, Of<SwSecDhcpV6Req, &SwSecDhcpV6Req::link>(f->dhcpv6Reqs.First()));
  f->discFeatures = (f->discFeatures & ~bits) | next;
  SWSEC_LOG(0, "Filter %#x IPv6 Discover config updated, new features: %#x", f->portId, f->discFeatures);
  return HXK_OK;
}

HXK_ReturnStatus SwSecConfigNdExpiry(SwSecFilter* f, hxk_uint32 minutes) {
  const auto next = static_cast<hxk_int32>(minutes * 60u);
  if (next != f->ndSnoopedAgeout) {
    SwSecPortDbV6TimeoutChange(f, next - f->ndSnoopedAgeout);
    f->ndSnoopedAgeout = next;
  }
  return HXK_OK;
}

void SwSecPortDbV6TimeoutChange(SwSecFilter* f, hxk_int32 delta) {
  if (f->numNdVmi == f->numExpiredNdVmi) return;
  const hxk_int64 now = Uptime();
  List keep;
  ForEach<&SwSecV6Binding::aging>(f->v6AgingList, [&](SwSecV6Binding* b) {
    if (b->discMethod != SWSEC_DISC_ND) return true;
    b->expiryTs += delta;
    List::Unlink(&b->aging);
    if (b->expiryTs > now) {
      keep.PushBack(&b->aging);
    } else if (GetDeleteExpiry()) {
      f->v6AgingList.InsertBefore(f->v6AgingList.head.next, &b->aging);
      SwSecDelV6Vmi(f, b);
    } else {
      ToStale(f, b);
    }
    return true;
  });
  while (!keep.Empty()) {
    SwSecV6Binding* b = Of<SwSecV6Binding, &SwSecV6Binding::aging>(keep.First());
    List::Unlink(&b->aging);
    InsertOrdered<&SwSecV6Binding::aging>(f->v6AgingList, b);
  }
  if (f->agingSlot != 0 || !f->v6AgingList.Empty()) SwSecUpdateFilterAging(f);
}

void SwSecPortDbV6DoAging(SwSecFilter* f, hxk_int64 now) {
  SwSec_AssertFilterIsLocked(f, true);
  while (!f->v6AgingList.Empty()) {
    SwSecV6Binding* b = Of<SwSecV6Binding, &SwSecV6Binding::aging>(f->v6AgingList.First());
    if (b->expiryTs > now) break;
    if (b->discMethod == SWSEC_DISC_ND && !GetDeleteExpiry()) {
      List::Unlink(&b->aging);
      ToStale(f, b);
      SwSecUpdateFilterAging(f);
    } else {
      SwSecDelV6Vmi(f, b);
    }
  }
  while (!f->dhcpv6Reqs.Empty()) {
    SwSecDhcpV6Req* r = Of<SwSecDhcpV6Req, &SwSecDhcpV6Req::link>(f->dhcpv6Reqs.First());
    if (r->expiry > now) break;
    hxk_uint32 xid = 0;
    if (r->msgLen >= 4) xid = (hxk_uint32(r->msg[1]) << 16) | (hxk_uint32(r->msg[2]) << 8) | r->msg[3];
    SWSEC_LOG(1, "Filter %#x Age out pending DHCPv6 req - vlan: %u, xId: %#x, mac: " MACFMT, f->portId, r->vlanId, xid,
              MACARGS(r->mac));
    if (r->msgLen >= 1 && r->msg[0] == 4 && (r->confirmMark == 3 || r->confirmMark == 4)) SwSecDhcpV6DelReqAddr(f, r);
    SwSecDelDhcpV6Req(f, r);
  }
}

HXK_ReturnStatus SwSecQueryPortDbV6(SwSecFilter* f, void* buf, hxk_uint32 capacity, hxk_uint32* count, int format,
                                    hxk_uint32 mask) {
  const hxk_uint32 m = mask & (SWSEC_DISC_ND | SWSEC_DISC_DHCPV6);
  hxk_uint32 n = count ? *count : 0;
  if (m == 0 || n >= capacity) return HXK_OK;
  auto* out = static_cast<hxk_uint8*>(buf);
  auto put = [&](SwSecV6Binding* b) {
    if (!(b->discMethod & m)) return true;
    if (format == 0) {
      std::memcpy(out + n * 128ull, b, 128);
    } else if (format == 1) {
      Record(b, out + n * 32ull, false);
    } else {
      SWSEC_ERR(HXK_BAD_PARAM, "Filter %#x Unsupported query format: %#x", f->portId, format);
    }
    return ++n < capacity;
  };
  bool more = true;
  ForEach<&SwSecV6Binding::aging>(f->v6AgingList, [&](SwSecV6Binding* b) { return more = put(b); });
  if (more) ForEach<&SwSecV6Binding::stale>(f->v6StaleList, put);
  if (count) *count = n;
  return HXK_OK;
}

void SwSecClearV6Vmi(SwSecFilter* f, bool all, hxk_uint32 count, const hxk_uint8* keys) {
  if (all) {
    SwSecFlushV6VmiByDiscoveryMethod(f, SWSEC_DISC_ND | SWSEC_DISC_DHCPV6);
    return;
  }
  for (hxk_uint32 i = 0; i < count && NumV6(f) != 0; ++i)
    if (SwSecV6Binding* b = SwSecFindV6Vmi(f, keys + kKeyLen * i)) SwSecDelV6Vmi(f, b);
}

}  // namespace ozn::swsec
