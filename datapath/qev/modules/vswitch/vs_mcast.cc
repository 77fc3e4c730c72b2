// Legacy multicast filtering: the table of the groups the ports' receive
// filters name, made at activation and emptied at deactivation. Snooping
// (group tables learned from reports, queries, the snooping worlds) is not
// in this build: a switch asked for it stays with legacy filtering.
#include "vswitch_int.h"

HXK_ReturnStatus McastFilter_Init(const char*) { return HXK_OK; }
void McastFilter_Cleanup() {}

HXK_ReturnStatus McastFilter_Activate(hxk_Portset* ps, VSwitch* vs) {
  HXK_ReturnStatus st = VSCreateLock("mcastLock", HXK_SPINLOCK, HXK_INVALID_LOCK_DOMAIN_ID, 0xffff, &vs->mcastLock);
  if (st != HXK_OK) {
    vs->mcastLock = kNoLock;
    VS_LOG(2, "Failed to create lock: %s\n", hxk_StatusToString(st));
    return st;
  }
  if (VSwitchTableAlloc(ps, &vs->mcastMacTable) != HXK_OK) {
    VS_LOG_AS("McastFilter_InitLegacyMode", 1, "fail to init legacy multicast lookup table\n");
    return HXK_NO_RESOURCES;
  }
  hxk_PktListInit(&vs->igmpSnoopQueue);
  hxk_PktListInit(&vs->mldSnoopQueue);
  vs->flags &= ~VS_SNOOPING;
  vs->mcastMode = 0;
  McastFilter_ModeSet(ps, 1);
  return HXK_OK;
}

void McastFilter_Deactivate(hxk_Portset*, VSwitch* vs) {
  if (vs->mcastMacTable.buckets) VSwitchTableDrain(vs, &vs->mcastMacTable);
  if (VSLockValid(vs->mcastLock)) hxk_SpinlockDestroy(vs->mcastLock);
  vs->mcastLock = kNoLock;
}

HXK_ReturnStatus McastFilter_ModeSet(hxk_Portset* ps, uint32_t mode) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  if (vs == nullptr) return HXK_NOT_FOUND;
  if (mode != 0) {
    VS_LOG_AS("McastFilter_ModeSet", 1, "fail to set snoop mode, stay with legacy mode\n");
    return HXK_NOT_SUPPORTED;
  }
  vs->mcastMode = 0;
  return HXK_OK;
}

// Posted only while snooping, which this build never does.
void McastFilterAllMultiPost(uint32_t, uint32_t, uint32_t) {}
