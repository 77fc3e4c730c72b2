// Port IP bindings: one owner per (VNI, address) unless two learned owners
// disagree on the MAC, static bindings winning over learned ones; loading
// a port's bindings from switch security; the dumps; a port's MAC change.
#include "gnl2_iptable.h"

#include <algorithm>
#include <cstring>

#include "gnl2_dev.h"

namespace {

constexpr uint32_t kSwSecEntryLen = 32;

// The two families share every step but the address and the limit.
template <class E>
struct Family;
template <>
struct Family<GNL2_IPEntry> {
  static constexpr uint32_t kAddrLen = 4, kLimit = GNL2_IP_TABLE_MAX;
  static ozn_HashTable* Table(GNL2_Instance* in) { return in->ipv4Bindings; }
  static GNL2_IPEntry*& Head(GNL2_Port* p) { return p->ipHead; }
  static GNL2_IPEntry*& Tail(GNL2_Port* p) { return p->ipTail; }
  static int32_t& Count(GNL2_Port* p) { return p->ipCount; }
  static const uint8_t* Addr(const GNL2_IPEntry* e) { return reinterpret_cast<const uint8_t*>(&e->ip); }
  static uint8_t* Addr(GNL2_IPEntry* e) { return reinterpret_cast<uint8_t*>(&e->ip); }
};
template <>
struct Family<GNL2_IPv6Entry> {
  static constexpr uint32_t kAddrLen = 16, kLimit = GNL2_IPV6_TABLE_MAX;
  static ozn_HashTable* Table(GNL2_Instance* in) { return in->ipv6Bindings; }
  static GNL2_IPv6Entry*& Head(GNL2_Port* p) { return p->ip6Head; }
  static GNL2_IPv6Entry*& Tail(GNL2_Port* p) { return p->ip6Tail; }
  static int32_t& Count(GNL2_Port* p) { return p->ip6Count; }
  static const uint8_t* Addr(const GNL2_IPv6Entry* e) { return e->ip; }
  static uint8_t* Addr(GNL2_IPv6Entry* e) { return e->ip; }
};

template <class E>
bool SameKey(const E* a, const E* b) {
  return a->vni == b->vni && std::memcmp(Family<E>::Addr(a), Family<E>::Addr(b), Family<E>::kAddrLen) == 0;
}
template <class E>
bool SameOwnerMac(const E* a, const E* b) {
  return a->port && b->port && std::memcmp(a->port->mac, b->port->mac, 6) == 0;
}

template <class E>
bool Matches(const E* e, const E* r, int rule) {
  constexpr bool v4 = Family<E>::kAddrLen == 4;
  switch (rule) {
    case 0:
      return e == r || (v4 && SameKey(e, r) && SameOwnerMac(e, r));
    case 1:
      return v4 && (e == r || (std::memcmp(Family<E>::Addr(e), Family<E>::Addr(r), 4) == 0 && e->port == r->port));
    case 2:
      return e != r && e->port != r->port && SameKey(e, r) && SameOwnerMac(e, r);
    case 3:
      return e == r || SameKey(e, r);
    default:
      return false;
  }
}

template <class E>
E* Find(ozn_HashTable* t, const E* r, int rule) {
  if (t == nullptr || rule < 0 || rule > 3 || (Family<E>::kAddrLen == 16 && rule == 1)) return nullptr;
  ozn_HashListBucket* b = ozn_HashListBuckets(t);
  for (uint32_t i = 0; i <= t->mask; ++i)
    for (ozn_HashLink* l = b[i].head.next; l != &b[i].head; l = l->next) {
      E* e = static_cast<E*>(ozn_HashObjectOf(t, l));
      if (Matches(e, r, rule)) return e;
    }
  return nullptr;
}

template <class E>
E* FindOnPort(GNL2_Port* p, uint32_t vni, const uint8_t* addr, E** prev) {
  *prev = nullptr;
  for (E* e = Family<E>::Head(p); e; *prev = e, e = e->next)
    if (e->vni == vni && std::memcmp(Family<E>::Addr(e), addr, Family<E>::kAddrLen) == 0) return e;
  return nullptr;
}

template <class E>
void Unlink(GNL2_Port* p, E* e, E* prev) {
  (prev ? prev->next : Family<E>::Head(p)) = e->next;
  if (Family<E>::Tail(p) == e) Family<E>::Tail(p) = prev;
  Family<E>::Count(p)--;
  ozn_HashTable* t = Family<E>::Table(p->instance);
  ozn_HashListRemove(t, ozn_HashListBucketOf(t, &e->vni), &e->link);
  GNL2_Free(e);
}

template <class E>
HXK_ReturnStatus Remove(GNL2_Port* p, const GNL2_IPBindingRequest* r) {
  E* prev;
  E* e = FindOnPort<E>(p, r->vni, r->addr, &prev);
  if (e == nullptr || ((e->flags ^ r->flags) & GNL2_IP_STATIC) != 0) return HXK_NOT_FOUND;
  Unlink(p, e, prev);
  return HXK_OK;
}

template <class E>
void RemoveAll(GNL2_Port* p) {
  while (E* e = Family<E>::Head(p)) Unlink<E>(p, e, nullptr);
}

template <class E>
HXK_ReturnStatus Append(GNL2_Port* p, const GNL2_IPBindingRequest* r) {
  E* e = GNL2_New<E>();
  if (e == nullptr) return HXK_NO_MEMORY;
  e->vni = r->vni;
  std::memcpy(Family<E>::Addr(e), r->addr, Family<E>::kAddrLen);
  e->port = p;
  e->flags = r->flags;
  (Family<E>::Tail(p) ? Family<E>::Tail(p)->next : Family<E>::Head(p)) = e;
  Family<E>::Tail(p) = e;
  Family<E>::Count(p)++;
  ozn_HashTable* t = Family<E>::Table(p->instance);
  ozn_HashListInsertTail(t, ozn_HashListBucketOf(t, &e->vni), &e->link);
  return HXK_OK;
}

bool SkippedIPv4(uint32_t ip) { return !GNL2_IsUsableIP(ip) || GNL2_IsMulticastIP(ip); }
bool SkippedIPv6(const uint8_t* ip) {
  static const uint8_t zero[16] = {};
  return ip[0] == 0xff || std::memcmp(ip, zero, 16) == 0;
}

#define GNL2_IP6FMT "%hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx"
#define GNL2_IP6ARG(a)                                                                                       \
  uint16_t((a)[0] << 8 | (a)[1]), uint16_t((a)[2] << 8 | (a)[3]), uint16_t((a)[4] << 8 | (a)[5]),           \
      uint16_t((a)[6] << 8 | (a)[7]), uint16_t((a)[8] << 8 | (a)[9]), uint16_t((a)[10] << 8 | (a)[11]),     \
      uint16_t((a)[12] << 8 | (a)[13]), uint16_t((a)[14] << 8 | (a)[15])

template <class E>
HXK_ReturnStatus Insert(GNL2_Port* p, const GNL2_IPBindingRequest* r) {
  constexpr bool v4 = Family<E>::kAddrLen == 4;
  uint32_t ip4;
  std::memcpy(&ip4, r->addr, 4);
  if (v4 ? SkippedIPv4(ip4) : SkippedIPv6(r->addr)) {
    if (v4) GNL2_LOG(5, "Got link local IP address[" GNL2_IPFMT "]", GNL2_IPARG(ip4));
    else GNL2_LOG(5, "Got invalid IPv6 address[" GNL2_IP6FMT "]", GNL2_IP6ARG(r->addr));
    return HXK_OK;
  }
  E* prev;
  if (E* own = FindOnPort<E>(p, r->vni, r->addr, &prev))
    return own->flags == r->flags ? HXK_EALREADY : HXK_BAD_PARAM;
  E probe{};
  probe.vni = r->vni;
  std::memcpy(Family<E>::Addr(&probe), r->addr, Family<E>::kAddrLen);
  ozn_HashTable* t = Family<E>::Table(p->instance);
  if (E* old = Find<E>(t, &probe, 3)) {
    const bool reqStatic = (r->flags & GNL2_IP_STATIC) != 0;
    if (old->flags & GNL2_IP_STATIC) {
      GNL2_ERR(HXK_EALREADY, "A static entry already exists for the same IP in the VNI: %u", r->vni);
      return HXK_EALREADY;
    }
    GNL2_Port* owner = old->port;
    if (reqStatic) {
      GNL2_IPBindingRequest o{};
      o.vni = old->vni;
      std::memcpy(o.mac, owner->mac, 6);
      o.flags = old->flags;
      std::memcpy(o.addr, Family<E>::Addr(old), Family<E>::kAddrLen);
      if (Remove<E>(owner, &o) != HXK_OK) {
        GNL2_ERR(HXK_FAILURE, "Cannot delete existing entry");
        return HXK_FAILURE;
      }
      if (v4) GNL2_CPUpdateBindingToController(false, owner, ip4, o.mac);
      else GNL2_CPUpdateIPv6BindingToController(false, owner, o.addr, o.mac);
    } else if (v4 && r->cleanup && std::memcmp(owner->mac, r->mac, 6) != 0) {
      // Switch security keeps one owner's binding; the other MAC's goes.
      SwSec_PortDBDelEntries(owner->portID, ip4, owner->mac);
    }
  }
  if (ozn_HashCount(t) > Family<E>::kLimit - 1) {
    if (v4)
      GNL2_ERR(HXK_LIMIT_EXCEEDED,
               "Failed updating IP cache for <vni: %u," GNL2_IPFMT ", " GNL2_MACFMT ">due to Hash table full", r->vni,
               GNL2_IPARG(ip4), GNL2_MACARG(r->mac));
    else
      GNL2_ERR(HXK_LIMIT_EXCEEDED,
               "Failed updating IP cache for <vni: %u," GNL2_IP6FMT ", " GNL2_MACFMT ">due to Hash table full", r->vni,
               GNL2_IP6ARG(r->addr), GNL2_MACARG(r->mac));
    return HXK_LIMIT_EXCEEDED;
  }
  return Append<E>(p, r);
}

template <class E>
HXK_ReturnStatus Load(GNL2_Port* p) {
  constexpr bool v4 = Family<E>::kAddrLen == 4;
  if (p->network == nullptr || !GNL2_CPIsARPProxyEnabled(p->network)) {
    GNL2_LOG(5, "ARP proxy not enabled");
    return HXK_NOT_SUPPORTED;
  }
  SwSec_PortDBEntry* entries = nullptr;
  uint32_t n = 0;
  HXK_ReturnStatus st = GNL2GetSwSecPortDBEntries(p, &entries, &n);
  if (st == HXK_NOT_FOUND) {
    GNL2_ERR(HXK_NOT_FOUND, "IP discovery not configured");
    return HXK_OK;
  }
  if (st != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Failed to sync IP of port %u", p->portID);
    return st;
  }
  st = n == 0 ? HXK_NOT_FOUND : HXK_OK;
  for (uint32_t i = 0; i < n; ++i) {
    const SwSec_PortDBEntry& e = entries[i];
    if (e.kind != 0 || (e.isIPv4 != 0) != v4 || std::memcmp(e.mac, p->mac, 6) != 0) {
      GNL2_LOG(5, v4 ? "Not supported IP entry" : "Not supported IPv6 entry");
      continue;
    }
    GNL2_IPBindingRequest r{};
    r.vni = p->network->networkID;
    std::memcpy(r.mac, e.mac, 6);
    std::memcpy(r.addr, e.addr, Family<E>::kAddrLen);
    st = Insert<E>(p, &r);
    if (st != HXK_OK && st != HXK_EALREADY) break;
  }
  GNL2_Free(entries);
  return st;
}

template <class E, uint32_t kRec>
void Dump(GNL2_Instance* in, uint32_t vni, uint8_t* out, uint32_t* count) {
  *count = 0;
  ozn_HashTable* t = Family<E>::Table(in);
  hxk_SpinlockReadLock(GNL2_L(in->ipCacheLock));
  ozn_HashListBucket* b = ozn_HashListBuckets(t);
  for (uint32_t i = 0; i <= t->mask && *count < Family<E>::kLimit; ++i)
    for (ozn_HashLink* l = b[i].head.next; l != &b[i].head && *count < Family<E>::kLimit; l = l->next) {
      const E* e = static_cast<const E*>(ozn_HashObjectOf(t, l));
      if (vni != 0 && vni != e->vni) continue;
      uint8_t* r = out + uint64_t(*count) * kRec;
      std::memcpy(r, &e->vni, 4);
      std::memcpy(r + 4, Family<E>::Addr(e), Family<E>::kAddrLen);
      std::memcpy(r + 4 + Family<E>::kAddrLen, e->port->mac, 6);
      r[10 + Family<E>::kAddrLen] = e->flags;
      r[11 + Family<E>::kAddrLen] = 0;
      ++*count;
    }
  hxk_SpinlockReadUnlock(GNL2_L(in->ipCacheLock));
}

}  // namespace

HXK_ReturnStatus GNL2_InsertPortIP(GNL2_Port* port, const GNL2_IPBindingRequest* req) {
  return Insert<GNL2_IPEntry>(port, req);
}
HXK_ReturnStatus GNL2_InsertPortIPv6(GNL2_Port* port, const GNL2_IPBindingRequest* req) {
  return Insert<GNL2_IPv6Entry>(port, req);
}
HXK_ReturnStatus GNL2_RemovePortIP(GNL2_Port* port, const GNL2_IPBindingRequest* req) {
  return Remove<GNL2_IPEntry>(port, req);
}
HXK_ReturnStatus GNL2_RemovePortIPv6(GNL2_Port* port, const GNL2_IPBindingRequest* req) {
  return Remove<GNL2_IPv6Entry>(port, req);
}
void GNL2_RemovePortIPList(GNL2_Port* port) { RemoveAll<GNL2_IPEntry>(port); }
void GNL2_RemovePortIPv6List(GNL2_Port* port) { RemoveAll<GNL2_IPv6Entry>(port); }
GNL2_IPEntry* GNL2_FindIPHL(ozn_HashTable* table, const GNL2_IPEntry* req, int rule) { return Find(table, req, rule); }
GNL2_IPv6Entry* GNL2_FindIPv6HL(ozn_HashTable* table, const GNL2_IPv6Entry* req, int rule) {
  return Find(table, req, rule);
}
HXK_ReturnStatus GNL2_AddPortIPList(GNL2_Port* port) { return Load<GNL2_IPEntry>(port); }
HXK_ReturnStatus GNL2_AddPortIPv6List(GNL2_Port* port) { return Load<GNL2_IPv6Entry>(port); }

void GNL2_DumpIPTable(GNL2_Instance* instance, uint32_t vni, uint8_t* records, uint32_t* count) {
  Dump<GNL2_IPEntry, GNL2_IP_REC_LEN>(instance, vni, records, count);
}
void GNL2_DumpIPv6Table(GNL2_Instance* instance, uint32_t vni, uint8_t* records, uint32_t* count) {
  Dump<GNL2_IPv6Entry, GNL2_IPV6_REC_LEN>(instance, vni, records, count);
}

HXK_ReturnStatus GNL2GetSwSecPortDBEntries(GNL2_Port* port, SwSec_PortDBEntry** entries, uint32_t* count) {
  *entries = nullptr;
  *count = 0;
  uint32_t n = 0;
  HXK_ReturnStatus st = SwSec_PortDBGetNumEntries(port->portID, SWSEC_PORTDB_KIND_BINDING, &n);
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to get PortDB update count");
    return st;
  }
  if (n == 0) {
    GNL2_LOG(3, "PortDB entry count is 0");
    return HXK_NOT_FOUND;
  }
  auto* buf = static_cast<SwSec_PortDBEntry*>(GNL2_Alloc(uint64_t(n) * kSwSecEntryLen));
  if (buf == nullptr) {
    GNL2_ERR(HXK_NO_MEMORY, "Failed to allocate memory to get PortDB");
    return HXK_NO_MEMORY;
  }
  uint32_t got = 0;
  if ((st = SwSec_PortDBGetEntries(port->portID, SWSEC_PORTDB_KIND_BINDING, buf, n, &got)) != HXK_OK) {
    GNL2_ERR(st, "Failed to get PortDB");
    GNL2_Free(buf);
    return st;
  }
  *entries = buf;
  *count = std::min(got, n);
  return HXK_OK;
}

bool GNL2_PortCheckDuplicateMAC(GNL2_Port* port) {
  struct Ctx {
    GNL2_Port* port;
    bool dup;
  } c{port, false};
  GNL2_PortForEachHxknicLocked(
      port->hxknic,
      [](GNL2_Port* p, void* d) {
        auto* c = static_cast<Ctx*>(d);
        if (p->portID != c->port->portID && !p->cpExcluded && p->network == c->port->network &&
            std::memcmp(p->mac, c->port->mac, 6) == 0)
          c->dup = true;
        return !c->dup;
      },
      &c);
  return c.dup;
}

void GNL2ProcessL2AddrUpdate(GNL2_Port* port, const uint8_t* mac) {
  if (std::memcmp(port->mac, mac, 6) == 0) return;
  if (GNL2_CPPortUpdateFreqControl(port)) {
    GNL2_CPUpdatePortVMIPv4(port, true);
    GNL2_CPUpdatePortVMIPv6(port, true);
    GNL2_CPUpdateVMMAC(port, true);
    std::memcpy(port->mac, mac, 6);
    GNL2_CPUpdateVMMAC(port, false);
  }
  std::memcpy(port->mac, mac, 6);
  GNL2_IFMAdvertisePortMAC(port);
}

void GNL2_PortL2AddrUpdate(GNL2_Port* port, const uint8_t* mac) {
  GNL2_Instance* in = port->instance;
  GNL2_InstanceLockNonexcl(in);
  GNL2_Hxknic* h = port->hxknic;
  if (h) GNL2_HxknicLockNonexcl(h);
  GNL2_PortLockExcl(port);
  uint8_t now[6];
  if (mac != nullptr) std::memcpy(now, mac, 6);
  else if (hxk_PortGetUnicastAddr(port->portID, now) != HXK_OK) std::memset(now, 0xff, 6);
  GNL2ProcessL2AddrUpdate(port, now);
  GNL2_PortUnlockExcl(port);
  if (h) GNL2_HxknicUnlockNonexcl(h);
  GNL2_InstanceUnlockNonexcl(in);
}

void GNL2_ProcessL2AddrEvent(GNL2_Instance*, uint32_t portID, uint32_t, uint32_t) {
  GNL2_Port* port = GNL2_GetPortFromNcsByPortID(portID);
  if (port == nullptr || port->network == nullptr || port->instance == nullptr) return;
  GNL2_PortL2AddrUpdate(port, nullptr);
}
