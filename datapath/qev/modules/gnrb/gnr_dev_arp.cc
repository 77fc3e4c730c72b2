// Device commands on neighbour and proxy-ARP entries, IPv4 and IPv6: set
// and delete one, dump a LIF's tables or every LIF's, clear a LIF's table.
#include <cstdio>

#include "gnr_dev.h"
#include "gnr_hxklink.h"
#include "gnr_ipv6.h"

namespace {

constexpr uint32_t kSet = 0, kDelete = 1;
constexpr uint32_t kProxyFamilyV4 = 2;

struct Lookup {
  GnrInstance* inst = nullptr;
  GnrLif* lif = nullptr;  // null for an empty name
  bool named = false;
};

// The instance with its lock taken (write or read) and the LIF the request
// names; HXK_NOT_FOUND without the instance (nothing held), HXK_FAILURE
// for a LIF name that is not there (lock held).
HXK_ReturnStatus Find(const GnrDevCall& c, bool write, Lookup* out, uint32_t lifAt = GNR_REQ_LIF_NAME) {
  const char* inst = GnrDevText(c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  const char* lif = GnrDevText(c, lifAt, GNR_NAME_LEN);
  if (inst == nullptr || lif == nullptr) return HXK_BAD_PARAM;
  GnrReadLock(gnrListLock);
  out->inst = GNRGetInstanceByName(inst);
  if (out->inst == nullptr) {
    GnrReadUnlock(gnrListLock);
    return HXK_NOT_FOUND;
  }
  if (write)
    GnrWriteLock(out->inst->lock);
  else
    GnrReadLock(out->inst->lock);
  GnrReadUnlock(gnrListLock);
  out->named = lif[0] != '\0';
  if (out->named) out->lif = GnrGetLifByName(lif, out->inst);
  return out->named && out->lif == nullptr ? HXK_FAILURE : HXK_OK;
}

void Release(const Lookup& l, bool write) {
  if (write)
    GnrWriteUnlock(l.inst->lock);
  else
    GnrReadUnlock(l.inst->lock);
}

// Where a set or delete finds its fields: IPv4 (37, 38) or IPv6 (111, 112).
struct NeighbourFields {
  bool v6;
  uint32_t lifAt, addrAt, macAt;
};
constexpr NeighbourFields kV4Fields{false, GNR_REQ_LIF_NAME, GNR_REQ_ARP_ADDR, GNR_REQ_ARP_MAC};
constexpr NeighbourFields kV6Fields{true, GNR_REQ_ND_LIF, GNR_REQ_ND_ADDR, GNR_REQ_ND_MAC};

HXK_ReturnStatus SetNeighbour(GnrDevCall* c, uint32_t op, const NeighbourFields& f) {
  const bool proxy = c->in[GNR_REQ_ARP_PROXY] != 0;
  uint8_t mac[6] = {};
  if (op == kSet && !proxy) {
    char text[GNR_ARP_MAC_LEN + 1] = {};
    std::memcpy(text, c->in + f.macAt, GNR_ARP_MAC_LEN);
    if (sscanf(text, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
               &mac[5]) != 6)
      return HXK_BAD_PARAM;
  }
  Lookup l;
  HXK_ReturnStatus st = Find(*c, false, &l, f.lifAt);
  if (st == HXK_NOT_FOUND || st == HXK_BAD_PARAM) return st;
  if (l.lif == nullptr) {
    Release(l, false);
    return HXK_FAILURE;
  }
  uint8_t addr[16] = {};
  std::memcpy(addr, c->in + f.addrAt, f.v6 ? 16 : 4);
  GnrLif* lif = l.lif;
  if (proxy) {
    const uint32_t family = f.v6 ? kAfiV6 : kProxyFamilyV4;
    GnrWriteLock(lif->proxyLock);
    GnrProxyArpDeleteEntry(lif, GnrProxyArpLookup(lif, family, addr));
    const uint8_t* answer = lif->conn != nullptr ? lif->conn->mac : lif->mac;
    if (op == kSet) st = GnrProxyArpAddEntry(lif, family, addr, answer);
    GnrWriteUnlock(lif->proxyLock);
  } else if (f.v6) {
    uint8_t key[16];
    GnrIpv6ScopeKey(addr, lif->lifId, key);
    GnrWriteLock(lif->arpLock);
    GnrNdLookup(lif, kArpLookupDelete, key);
    if (op == kSet) st = GnrNdAddEntry(lif, key, mac, kArpFlagStatic);
    GnrWriteUnlock(lif->arpLock);
  } else {
    uint32_t a;
    std::memcpy(&a, addr, 4);
    GnrWriteLock(lif->arpLock);
    GnrArpLookup(lif, kArpLookupDelete, a);
    if (op == kSet) st = GnrArpAddEntry(lif, a, mac, kArpFlagStatic);
    GnrWriteUnlock(lif->arpLock);
  }
  Release(l, false);
  return st;
}

struct DumpWalk {
  GnrDevCall* call;
  bool proxy, v6;
  const uint8_t* macFilter;
  const uint8_t* addrFilter;  // 4 or 16 bytes, or null
  HXK_ReturnStatus status;
};

// Appends one LIF's table at the end of the text so far.
bool DumpLif(GnrLif* lif, void* arg) {
  auto* w = static_cast<DumpWalk*>(arg);
  GnrDevCall* c = w->call;
  char* buf = reinterpret_cast<char*>(c->out);
  uint32_t len = 0;
  if (w->proxy) {
    GnrReadLock(lif->proxyLock);
    w->status = GnrProxyArpDumpTable(lif, buf, c->outLen, c->produced, &len);
    GnrReadUnlock(lif->proxyLock);
  } else {
    uint32_t v4 = 0;
    uint8_t key[16] = {};
    if (w->addrFilter != nullptr && !w->v6) std::memcpy(&v4, w->addrFilter, 4);
    // The table keys a link-local address with the LIF's id.
    if (w->addrFilter != nullptr && w->v6) GnrIpv6ScopeKey(w->addrFilter, lif->lifId, key);
    GnrReadLock(lif->arpLock);
    w->status = w->v6 ? GnrArpDumpTablev6(lif, w->macFilter, key, buf, c->outLen, c->produced, &len)
                      : GnrArpDumpTable(lif, w->macFilter, v4, buf, c->outLen, c->produced, &len);
    GnrReadUnlock(lif->arpLock);
  }
  c->produced += len;
  return w->status == HXK_OK;
}

HXK_ReturnStatus ClearArp(GnrDevCall* c, bool v6) {
  Lookup l;
  HXK_ReturnStatus st = Find(*c, true, &l);
  if (st == HXK_NOT_FOUND || st == HXK_BAD_PARAM) return st;
  if (st == HXK_OK && l.lif != nullptr) GnrArpTableClearTable(l.lif, v6 ? &l.lif->arp6 : &l.lif->arp);
  Release(l, true);
  return st;
}

// A LIF's table, or every LIF's through the filters; IPv6 dumps have no
// proxy form.
HXK_ReturnStatus Dump(GnrDevCall* c, bool v6) {
  if (c->out != nullptr) std::memset(c->out, 0, c->outLen);
  Lookup l;
  HXK_ReturnStatus st = Find(*c, false, &l);
  if (st == HXK_NOT_FOUND || st == HXK_BAD_PARAM) return st;
  if (st == HXK_OK) {
    uint8_t macFilter[6], addrFilter[16] = {};
    std::memcpy(macFilter, c->in + (v6 ? GNR_REQ_ND_MAC_FILTER : GNR_REQ_ARP_MAC_FILTER), 6);
    std::memcpy(addrFilter, c->in + (v6 ? GNR_REQ_ND_ADDR_FILTER : GNR_REQ_ARP_ADDR_FILTER), v6 ? 16 : 4);
    DumpWalk w{c, !v6 && c->in[GNR_REQ_ARP_PROXY] != 0, v6, nullptr, nullptr, HXK_OK};
    if (l.lif != nullptr) {
      DumpLif(l.lif, &w);
    } else {
      w.macFilter = macFilter;
      w.addrFilter = addrFilter;
      GnrLifForEach(l.inst, DumpLif, &w);
    }
    st = w.status;
  }
  Release(l, false);
  return st;
}

}  // namespace

HXK_ReturnStatus GNRDevSetArp(GnrDevCall* c) { return SetNeighbour(c, kSet, kV4Fields); }
HXK_ReturnStatus GNRDevDelArp(GnrDevCall* c) { return SetNeighbour(c, kDelete, kV4Fields); }
HXK_ReturnStatus GNRDevSetArpv6(GnrDevCall* c) { return SetNeighbour(c, kSet, kV6Fields); }
HXK_ReturnStatus GNRDevDelArpv6(GnrDevCall* c) { return SetNeighbour(c, kDelete, kV6Fields); }

HXK_ReturnStatus GNRDevGetArp(GnrDevCall* c) { return Dump(c, false); }
HXK_ReturnStatus GNRDevGetArpsv6(GnrDevCall* c) { return Dump(c, true); }

HXK_ReturnStatus GNRDevClearArp(GnrDevCall* c) { return ClearArp(c, false); }
HXK_ReturnStatus GNRDevClearArpv6(GnrDevCall* c) { return ClearArp(c, true); }
