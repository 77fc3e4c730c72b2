// Device commands on neighbour and proxy-ARP entries: set and delete one,
// dump a LIF's tables or every LIF's, clear a LIF's table.
#include <cstdio>

#include "gnr_dev.h"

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
HXK_ReturnStatus Find(const GnrDevCall& c, bool write, Lookup* out) {
  const char* inst = GnrDevText(c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  const char* lif = GnrDevText(c, GNR_REQ_LIF_NAME, GNR_NAME_LEN);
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

HXK_ReturnStatus SetArp(GnrDevCall* c, uint32_t op) {
  const bool proxy = c->in[GNR_REQ_ARP_PROXY] != 0;
  uint8_t mac[6] = {};
  if (op == kSet && !proxy) {
    char text[GNR_ARP_MAC_LEN + 1] = {};
    std::memcpy(text, c->in + GNR_REQ_ARP_MAC, GNR_ARP_MAC_LEN);
    if (sscanf(text, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
               &mac[5]) != 6)
      return HXK_BAD_PARAM;
  }
  Lookup l;
  HXK_ReturnStatus st = Find(*c, false, &l);
  if (st == HXK_NOT_FOUND || st == HXK_BAD_PARAM) return st;
  if (l.lif == nullptr) {
    Release(l, false);
    return HXK_FAILURE;
  }
  const uint32_t addr = GnrDevU32(*c, GNR_REQ_ARP_ADDR);
  GnrLif* lif = l.lif;
  if (proxy) {
    uint8_t key[16] = {};
    std::memcpy(key, &addr, 4);
    GnrWriteLock(lif->proxyLock);
    GnrProxyArpDeleteEntry(lif, GnrProxyArpLookup(lif, kProxyFamilyV4, key));
    const uint8_t* answer = lif->conn != nullptr ? lif->conn->mac : lif->mac;
    if (op == kSet) st = GnrProxyArpAddEntry(lif, kProxyFamilyV4, key, answer);
    GnrWriteUnlock(lif->proxyLock);
  } else {
    GnrWriteLock(lif->arpLock);
    GnrArpLookup(lif, kArpLookupDelete, addr);
    if (op == kSet) st = GnrArpAddEntry(lif, addr, mac, kArpFlagStatic);
    GnrWriteUnlock(lif->arpLock);
  }
  Release(l, false);
  return st;
}

struct DumpWalk {
  GnrDevCall* call;
  bool proxy;
  const uint8_t* macFilter;
  uint32_t addrFilter;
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
    GnrReadLock(lif->arpLock);
    w->status = GnrArpDumpTable(lif, w->macFilter, w->addrFilter, buf, c->outLen, c->produced, &len);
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

}  // namespace

HXK_ReturnStatus GNRDevSetArp(GnrDevCall* c) { return SetArp(c, kSet); }
HXK_ReturnStatus GNRDevDelArp(GnrDevCall* c) { return SetArp(c, kDelete); }

HXK_ReturnStatus GNRDevGetArp(GnrDevCall* c) {
  if (c->out != nullptr) std::memset(c->out, 0, c->outLen);
  Lookup l;
  HXK_ReturnStatus st = Find(*c, false, &l);
  if (st == HXK_NOT_FOUND || st == HXK_BAD_PARAM) return st;
  if (st == HXK_OK) {
    uint8_t macFilter[6];
    std::memcpy(macFilter, c->in + GNR_REQ_ARP_MAC_FILTER, 6);
    DumpWalk w{c, c->in[GNR_REQ_ARP_PROXY] != 0, nullptr, 0, HXK_OK};
    if (l.lif != nullptr) {
      DumpLif(l.lif, &w);
    } else {
      w.macFilter = macFilter;
      w.addrFilter = GnrDevU32(*c, GNR_REQ_ARP_ADDR_FILTER);
      GnrLifForEach(l.inst, DumpLif, &w);
    }
    st = w.status;
  }
  Release(l, false);
  return st;
}

HXK_ReturnStatus GNRDevClearArp(GnrDevCall* c) { return ClearArp(c, false); }
HXK_ReturnStatus GNRDevClearArpv6(GnrDevCall* c) { return ClearArp(c, true); }
