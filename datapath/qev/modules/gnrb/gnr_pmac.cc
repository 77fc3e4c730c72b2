// The host's pMAC list: the physical MACs the control plane gives each
// tunnel endpoint label, newest first, each MAC once; under the connection
// lock.
#include <cstdio>

#include "gnr_int.h"

ozn_ListLink gnrPmacList = {&gnrPmacList, &gnrPmacList};
uint32_t gnrNumPmacs = 0;

namespace {

GnrPmacInfo* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrPmacInfo*>(reinterpret_cast<char*>(l) - offsetof(GnrPmacInfo, link));
}

}  // namespace

HXK_ReturnStatus GnrPmacListInit() {
  ozn_ListInit(&gnrPmacList);
  gnrNumPmacs = 0;
  return HXK_OK;
}

void GnrPmacListDestroy() {
  GnrWriteLock(gnrConnectionLock);
  while (!ozn_ListEmpty(&gnrPmacList)) {
    GnrPmacInfo* p = OfLink(gnrPmacList.next);
    ozn_ListUnlink(&p->link);
    GNR_Free(p);
  }
  gnrNumPmacs = 0;
  GnrWriteUnlock(gnrConnectionLock);
}

GnrPmacInfo* GnrFindMacinPmacList(const uint8_t mac[6]) {
  for (ozn_ListLink* l = gnrPmacList.next; l != &gnrPmacList; l = l->next)
    if (std::memcmp(OfLink(l)->mac, mac, 6) == 0) return OfLink(l);
  return nullptr;
}

HXK_ReturnStatus GnrAddPmactoList(uint32_t vtepLabel, const uint8_t mac[6]) {
  auto* p = static_cast<GnrPmacInfo*>(GNR_Alloc(sizeof(GnrPmacInfo)));
  if (p == nullptr) return HXK_NO_MEMORY;
  std::memcpy(p->mac, mac, 6);
  p->vtepLabel = vtepLabel;
  GnrWriteLock(gnrConnectionLock);
  if (GnrFindMacinPmacList(mac) != nullptr) {
    GnrWriteUnlock(gnrConnectionLock);
    GNR_Free(p);
    return HXK_EADDRINUSE;
  }
  ozn_ListAppend(gnrPmacList.next, &p->link);
  gnrNumPmacs++;
  GnrWriteUnlock(gnrConnectionLock);
  GNR_LOG(1, "SYS:Added pMacInfo in the List pMac: %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx,VTEP LABEL: 0x%x", mac[0],
          mac[1], mac[2], mac[3], mac[4], mac[5], vtepLabel);
  return HXK_OK;
}

HXK_ReturnStatus GnrRemovePmacFromList(const uint8_t mac[6]) {
  GnrWriteLock(gnrConnectionLock);
  GnrPmacInfo* p = GnrFindMacinPmacList(mac);
  if (p == nullptr) {
    GnrWriteUnlock(gnrConnectionLock);
    return HXK_NOT_FOUND;
  }
  ozn_ListUnlink(&p->link);
  gnrNumPmacs--;
  GnrWriteUnlock(gnrConnectionLock);
  GNR_LOG(1, "SYS:Removed pMacInfo from the List pMac: %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx,VTEP LABEL: 0x%x",
          mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], p->vtepLabel);
  GNR_Free(p);
  return HXK_OK;
}

HXK_ReturnStatus GnrGetPmacList(char* buf, uint32_t size, uint32_t* len) {
  uint32_t used = 0;
  GnrReadLock(gnrConnectionLock);
  for (ozn_ListLink* l = gnrPmacList.next; l != &gnrPmacList; l = l->next) {
    const GnrPmacInfo* p = OfLink(l);
    uint32_t left = size - used;
    int n = snprintf(buf + used, left, "0x%-15x %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx \n", p->vtepLabel, p->mac[0],
                     p->mac[1], p->mac[2], p->mac[3], p->mac[4], p->mac[5]);
    if (n < 0 || static_cast<uint32_t>(n) >= left) {
      GnrReadUnlock(gnrConnectionLock);
      *len = 0;
      return HXK_BUF_TOO_SMALL;
    }
    used += static_cast<uint32_t>(n);
  }
  GnrReadUnlock(gnrConnectionLock);
  *len = used;
  return HXK_OK;
}
