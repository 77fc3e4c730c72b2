// A LIF's proxy-ARP table: the addresses, IPv4 and IPv6 together, for which
// the router answers with a given MAC; an overlay LIF publishes every
// change through its connection's control queue. A soft flush marks the
// entries stale and deletes those not sent again.
#include <cstdio>

#include "gnr_int.h"

namespace {

constexpr uint32_t kFamilyArgV4 = 2;
constexpr uint32_t kDjbSeed = 5381, kDjbMask = 0x3ff;

GnrProxyArpEntry* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrProxyArpEntry*>(reinterpret_cast<char*>(l) - offsetof(GnrProxyArpEntry, link));
}

uint32_t FamilyOf(uint32_t arg) { return arg == kFamilyArgV4 ? kArpFamilyV4 : kArpFamilyV6; }
uint32_t AddrLen(uint32_t family) { return family == kArpFamilyV4 ? 4 : 16; }

uint32_t BucketOf(const GnrProxyArpTable* t, uint32_t family, const uint8_t* addr) {
  if (family == kArpFamilyV4) return (addr[0] ^ addr[1] ^ addr[2] ^ addr[3]) & t->mask;
  uint32_t h = kDjbSeed;
  for (int i = 0; i < 16; ++i) h = (h * 33) ^ addr[i];
  return h & kDjbMask & t->mask;
}

void Text(uint32_t family, const uint8_t* a, char* out, size_t n) {
  if (family == kArpFamilyV4) {
    snprintf(out, n, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return;
  }
  snprintf(out, n, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x", a[0] << 8 | a[1], a[2] << 8 | a[3], a[4] << 8 | a[5],
           a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11], a[12] << 8 | a[13], a[14] << 8 | a[15]);
}

bool Verbose(const GnrLif* lif, uint8_t level) { return lif->inst != nullptr && lif->inst->tun.dpLogLevel >= level; }

bool Published(const GnrLif* lif) { return lif->type == kLifTypeOverlay; }

// The overlay's neighbour table learns or forgets the entry, later, in the
// connection's dispatcher.
HXK_ReturnStatus Publish(GnrLif* lif, const GnrProxyArpEntry* e, uint8_t op) {
  GnrLifIpOp rec{};
  rec.lif = lif;
  std::memcpy(rec.addr, e->addr, AddrLen(e->family));
  rec.family = e->family;
  rec.flags = op == kLifIpAdd ? kLifIpOpNaAfterAdd : 0;
  rec.op = op;
  return GnrConnCtrlEnqueue(lif->conn, kOpLifIp, nullptr, &rec);
}

// Every entry the filter picks goes; the proxy lock is taken.
template <typename Pick>
void DeleteWhere(GnrLif* lif, Pick pick) {
  GnrProxyArpTable* t = &lif->proxy;
  if (t->bucket == nullptr) return;
  GnrWriteLock(lif->proxyLock);
  for (uint32_t i = 0; i < t->nBuckets; ++i)
    for (ozn_ListLink* l = t->bucket[i].next; l != &t->bucket[i];) {
      GnrProxyArpEntry* e = OfLink(l);
      l = l->next;
      if (pick(e)) GnrProxyArpDeleteEntry(lif, e);
    }
  GnrWriteUnlock(lif->proxyLock);
}

}  // namespace

HXK_ReturnStatus GnrProxyArpTableInit(GnrLif* lif) {
  GnrProxyArpTable* t = &lif->proxy;
  t->bucket = static_cast<ozn_ListLink*>(GNR_Alloc(kArpBuckets * sizeof(ozn_ListLink)));
  if (t->bucket == nullptr) return HXK_NO_MEMORY;
  for (uint32_t i = 0; i < kArpBuckets; ++i) ozn_ListInit(&t->bucket[i]);
  t->nBuckets = kArpBuckets;
  t->mask = kArpBuckets - 1;
  t->count = 0;
  return HXK_OK;
}

void GnrProxyArpTableDestroy(GnrLif* lif) {
  GNR_Free(lif->proxy.bucket);
  lif->proxy.bucket = nullptr;
}

GnrProxyArpEntry* GnrProxyArpLookup(GnrLif* lif, uint32_t familyArg, const uint8_t* addr) {
  GnrProxyArpTable* t = &lif->proxy;
  const uint32_t family = FamilyOf(familyArg);
  ozn_ListLink* head = &t->bucket[BucketOf(t, family, addr)];
  for (ozn_ListLink* l = head->next; l != head; l = l->next) {
    GnrProxyArpEntry* e = OfLink(l);
    if (e->family != family || std::memcmp(e->addr, addr, AddrLen(family)) != 0) continue;
    if (Verbose(lif, 10)) {
      char text[40];
      Text(family, addr, text, sizeof text);
      GNR_LOG(1, "[0x%x:%s:%d] Found Proxy ARP Entry for ip %s", lif->inst->id, lif->name,
              static_cast<int>(lif->type), text);
    }
    return e;
  }
  return nullptr;
}

HXK_ReturnStatus GnrProxyArpAddEntry(GnrLif* lif, uint32_t familyArg, const uint8_t* addr, const uint8_t mac[6],
                                     GnrProxyArpEntry** out) {
  const uint32_t family = FamilyOf(familyArg);
  char text[40];
  Text(family, addr, text, sizeof text);
  if (!(lif->type == kLifTypeOverlay && (lif->flags & kLifLink)))
    GNR_LIF_LOG(2, lif, "REF is not needed. DO no add proxy arp for %s", text);
  if (GnrProxyArpEntry* e = GnrProxyArpLookup(lif, familyArg, addr)) {
    e->flags &= ~kProxyArpStale;
    if (out != nullptr) *out = e;
    return HXK_OK;
  }
  auto* e = static_cast<GnrProxyArpEntry*>(GNR_Alloc(sizeof(GnrProxyArpEntry)));
  if (e == nullptr) {
    GNR_LOG(2, "SYS:Not able to allocate ARP entry status: %s", hxk_StatusToString(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  std::memset(static_cast<void*>(e), 0, sizeof *e);
  e->family = family;
  std::memcpy(e->addr, addr, AddrLen(family));
  std::memcpy(e->mac, mac, 6);
  GnrProxyArpTable* t = &lif->proxy;
  ozn_ListAppend(&t->bucket[BucketOf(t, family, e->addr)], &e->link);
  t->count++;
  if (Published(lif)) {
    HXK_ReturnStatus st = Publish(lif, e, kLifIpAdd);
    if (st != HXK_OK)
      GNR_LIF_LOG(2, lif, "Failed to enqueue request for adding proxy arp %s status: %s", text, hxk_StatusToString(st));
  }
  if (Verbose(lif, 3))
    GNR_LOG(1, "[0x%x:%s:%d] Adding Proxy ARP Entry for ip %s", lif->inst->id, lif->name, static_cast<int>(lif->type),
            text);
  if (out != nullptr) *out = e;
  return HXK_OK;
}

void GnrProxyArpDeleteEntry(GnrLif* lif, GnrProxyArpEntry* e) {
  if (e == nullptr) return;
  char text[40];
  Text(e->family, e->addr, text, sizeof text);
  if (Verbose(lif, 3))
    GNR_LOG(1, "[0x%x:%s:%d] Deleting Proxy ARP Entry for ip %s", lif->inst->id, lif->name,
            static_cast<int>(lif->type), text);
  lif->proxy.count--;
  ozn_ListUnlink(&e->link);
  if (Published(lif) && lif->conn != nullptr && !(lif->conn->flags & kConnBeingRemoved)) {
    HXK_ReturnStatus st = Publish(lif, e, kLifIpDel);
    if (st != HXK_OK)
      GNR_LIF_LOG(2, lif, "Failed to enqueue request for removing proxy arp %s status: %s", text,
                  hxk_StatusToString(st));
  }
  GNR_Free(e);
}

bool GnrProxyArpExists(GnrLif* lif, uint32_t family, const uint8_t* addr) {
  GnrReadLock(lif->proxyLock);
  bool found = GnrProxyArpLookup(lif, family, addr) != nullptr;
  GnrReadUnlock(lif->proxyLock);
  return found;
}

void GnrProxyArpTableClear(GnrLif* lif) {
  DeleteWhere(lif, [](const GnrProxyArpEntry*) { return true; });
}

HXK_ReturnStatus GnrProxyArpFlushTable(GnrLif* lif) {
  GnrProxyArpTable* t = &lif->proxy;
  GnrWriteLock(lif->proxyLock);
  lif->state |= kLifStateProxySoftFlush;
  for (uint32_t i = 0; t->bucket != nullptr && i < t->nBuckets; ++i)
    for (ozn_ListLink* l = t->bucket[i].next; l != &t->bucket[i]; l = l->next) OfLink(l)->flags |= kProxyArpStale;
  GnrWriteUnlock(lif->proxyLock);
  return HXK_OK;
}

void GnrProxyArpProcessSoftFlushComplete(GnrLif* lif) {
  lif->state &= ~kLifStateProxySoftFlush;
  DeleteWhere(lif, [](const GnrProxyArpEntry* e) { return (e->flags & kProxyArpStale) != 0; });
}

HXK_ReturnStatus GnrProxyArpDumpTable(GnrLif* lif, char* buf, uint32_t size, uint32_t offset, uint32_t* len) {
  GnrProxyArpTable* t = &lif->proxy;
  uint32_t at = offset;
  for (uint32_t i = 0; t->bucket != nullptr && i < t->nBuckets; ++i)
    for (ozn_ListLink* l = t->bucket[i].next; l != &t->bucket[i]; l = l->next) {
      const GnrProxyArpEntry* e = OfLink(l);
      char text[40];
      Text(e->family, e->addr, text, sizeof text);
      char mac[18];
      snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", e->mac[0], e->mac[1], e->mac[2], e->mac[3],
               e->mac[4], e->mac[5]);
      uint32_t left = at < size ? size - at : 0;
      int n = snprintf(buf + at, left, "%-39s %-20s\n", text, mac);
      if (n < 0 || static_cast<uint32_t>(n) >= left) {
        if (left > 0) buf[at] = '\0';
        *len = at - offset;
        return HXK_BUF_TOO_SMALL;
      }
      at += static_cast<uint32_t>(n);
    }
  *len = at - offset;
  return HXK_OK;
}
