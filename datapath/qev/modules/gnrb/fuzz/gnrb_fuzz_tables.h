// The router's tables in a fuzz host, made as start-up makes them, and a
// switch connection record whose queues have no dispatcher worlds: what
// the router sends stays queued until the target releases it.
#pragma once

#include "gnr_int.h"
#include "platform/hxktest/fuzz_host.h"

namespace gnrbfuzz {

inline void StartTables() {
  hxk_HeapCreateProps hp{};
  hxk_NameInitialize(&hp.name, "ozn_gnrb");
  hp.initial = 1 << 20;
  hp.max = 256 << 20;
  hxk_Name dn;
  hxk_NameInitialize(&dn, "gnr");
  if (hxk_HeapCreate(&hp, &gnrHeapID) != HXK_OK ||
      hxk_LockDomainCreate(gnrModuleID, gnrHeapID, &dn, &gnrLockDomain) != HXK_OK ||
      ozn_TimerStaticQueueCreate("TIMER_GNR_QUEUE", 0, kTimerQueue) != HXK_OK || GnrTimerListInit() != HXK_OK ||
      GnrCreateLock(kRankLifUpdate, "gnrInst", "listLock", &gnrLifUpdateLock) != HXK_OK ||
      GnrCreateSPLock(kRankConfig, "gnrCfgLock", "", &gnrConfigLock) != HXK_OK || GNRInstanceInit() != HXK_OK ||
      GNRPolicyInit() != HXK_OK || GNRConnectionListInit() != HXK_OK || GnrPmacListInit() != HXK_OK ||
      GnrVniLifHashInit() != HXK_OK || BridgeInit() != HXK_OK)
    hxk::testing::FuzzHostBase::Fail("router tables");
}

inline GnrConnection* QueuedConnection() {
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0xbb, 1};
  GnrConnection* conn = GnrAllocConnectionInfo(0);
  if (conn == nullptr) hxk::testing::FuzzHostBase::Fail("connection");
  GnrInitConnectionInfo(conn, mac);
  ozn_ListInit(&conn->ctrlOps);
  conn->txState.store(kDispatcherStopped);
  conn->dataState.store(kDispatcherStopped);
  if (GnrDispatchQueueInit(&conn->txQueue, 1) != HXK_OK || GnrDispatchQueueInit(&conn->dataQueue, 1) != HXK_OK ||
      GnrDispatchQueueInit(&conn->releaseQueue, 1) != HXK_OK)
    hxk::testing::FuzzHostBase::Fail("connection queues");
  return conn;
}

}  // namespace gnrbfuzz
