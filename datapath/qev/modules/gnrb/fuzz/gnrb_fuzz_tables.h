// The router's module-wide services and tables made as start-up makes
// them, for a fuzz host running the core: heap, lock domain, timers, the
// instance, policy, connection and pMAC lists and the LIF-by-network hash.
#pragma once

#include "gnr_int.h"

// False when one of them cannot be made.
inline bool GnrFuzzMakeTables() {
  hxk_HeapCreateProps hp{};
  hxk_NameInitialize(&hp.name, "ozn_gnrb");
  hp.initial = 1 << 20;
  hp.max = 256 << 20;
  hxk_Name dn;
  hxk_NameInitialize(&dn, "gnr");
  return hxk_HeapCreate(&hp, &gnrHeapID) == HXK_OK &&
         hxk_LockDomainCreate(gnrModuleID, gnrHeapID, &dn, &gnrLockDomain) == HXK_OK &&
         ozn_TimerStaticQueueCreate("TIMER_GNR_QUEUE", 0, kTimerQueue) == HXK_OK && GnrTimerListInit() == HXK_OK &&
         GnrCreateLock(kRankLifUpdate, "gnrInst", "listLock", &gnrLifUpdateLock) == HXK_OK &&
         GnrCreateSPLock(kRankConfig, "gnrCfgLock", "", &gnrConfigLock) == HXK_OK && GNRInstanceInit() == HXK_OK &&
         GNRPolicyInit() == HXK_OK && GNRConnectionListInit() == HXK_OK && GnrPmacListInit() == HXK_OK &&
         GnrVniLifHashInit() == HXK_OK;
}
