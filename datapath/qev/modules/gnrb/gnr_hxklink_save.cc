// The full-sync save of a live upgrade: the agent sends the whole
// configuration twice, each copy closed by a message of type 12; the first
// copy sizes the buffer, the second fills it, and neither is applied.
#include "gnr_hxklink.h"

namespace {

uint8_t fullSyncRequestedUpgrade = 0;
uint8_t firstFullSyncUpgrade = 0;
HXK_ReturnStatus fullSyncStatusUpgrade = HXK_NOT_INITIALIZED;
uint32_t gnrLcpConfigSize = 0;

void SaveFullSyncConfig(const uint8_t* msg, uint16_t type, uint32_t len) {
  GNR_LOG(1, "CP:Full sync upgrade, got msg, type: %d, size: %u", type, len);
  if (type != kCpMsgSyncDataEnd) {
    if (firstFullSyncUpgrade)
      gnrLcpConfigSize += len;
    else
      GnrSaveMsgForRtm(msg, len);
    return;
  }
  if (!firstFullSyncUpgrade) {
    fullSyncRequestedUpgrade = 0;
    fullSyncStatusUpgrade = HXK_WORK_COMPLETED;
  }
  firstFullSyncUpgrade = 0;
  if (!GnrRtmHeapExists()) {
    GNR_LOG(1, "CP:First full sync done, creating heap");
    if (GnrCreateRtmHeapAndAllocBuffer(gnrLcpConfigSize) != HXK_OK) fullSyncStatusUpgrade = HXK_NO_MEMORY;
  }
}

}  // namespace

bool GnrCpSaveTakes(const uint8_t* msg, uint16_t type, uint32_t len) {
  if (!fullSyncRequestedUpgrade) return false;
  if (fullSyncStatusUpgrade == HXK_WORK_RUNNING || firstFullSyncUpgrade) {
    SaveFullSyncConfig(msg, type, len);
    return true;
  }
  fullSyncRequestedUpgrade = 0;
  fullSyncStatusUpgrade = HXK_NOT_INITIALIZED;
  return false;
}

void GnrPerformFullSyncSave(uint32_t* status, uint32_t* len) {
  GNR_LOG(1, "CP:Perform Full Sync for upgrade");
  *status = HXK_OK;
  *len = 4;
  GnrWriteLock(gnrConfigLock);
  if (fullSyncRequestedUpgrade) {
    GnrWriteUnlock(gnrConfigLock);
    *status = HXK_EALREADY;
    return;
  }
  if (fullSyncStatusUpgrade != HXK_NOT_INITIALIZED) {
    GnrWriteUnlock(gnrConfigLock);
    *status = HXK_NOT_READY;
    return;
  }
  fullSyncRequestedUpgrade = firstFullSyncUpgrade = 1;
  fullSyncStatusUpgrade = HXK_WORK_RUNNING;
  gnrLcpConfigSize = 0;
  GnrWriteUnlock(gnrConfigLock);
  HXK_ReturnStatus st = GnrCpRequestFullSync();
  if (st != HXK_OK) {
    fullSyncRequestedUpgrade = firstFullSyncUpgrade = 0;
    fullSyncStatusUpgrade = HXK_NOT_INITIALIZED;
    GNR_LOGST(2, st, "CP:Failed to request first full sync status: %s", St(st));
    *status = st;
    return;
  }
  if ((st = GnrCpRequestFullSync()) != HXK_OK) {
    fullSyncStatusUpgrade = HXK_FAILURE;
    GNR_LOGST(2, st, "CP:Failed to request second full sync status: %s", St(st));
    *status = st;
  }
}

HXK_ReturnStatus GnrGetFullSyncSaveStatus(uint32_t* status, uint32_t* len) {
  GNR_LOG(1, "CP:Get Full Sync Save status  %s", St(fullSyncStatusUpgrade));
  *len = 4;
  *status = fullSyncStatusUpgrade == HXK_WORK_COMPLETED ? static_cast<uint32_t>(HXK_OK)
                                                        : static_cast<uint32_t>(fullSyncStatusUpgrade);
  return HXK_OK;
}

void GnrFullSyncSaveReset() {
  GnrWriteLock(gnrConfigLock);
  fullSyncRequestedUpgrade = firstFullSyncUpgrade = 0;
  fullSyncStatusUpgrade = HXK_NOT_INITIALIZED;
  GnrWriteUnlock(gnrConfigLock);
}
