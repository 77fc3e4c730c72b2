// A connection's two dispatcher worlds: the transmit dispatcher runs the
// control operations, the trunk retry and the transmit and release queues;
// the data-packet dispatcher drains the data queue. Producers only append
// and wake, so nothing on a packet path waits for the switch.
#include "gnr_di.h"
#include "gnr_int.h"
#include "hxk/port.h"
#include "hxk/world.h"

namespace {


// The address of the state word is the event id, so a waiter and a waker meet only if they name
// the same field: txState for the transmit dispatcher, dataState for the data one.
hxk_WorldEventID EventOf(std::atomic<uint32_t>* state) { return reinterpret_cast<hxk_WorldEventID>(state); }
const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

bool PortDisabled(const GnrConnection* conn) { return (conn->flags & kConnDisabled) != 0; }

// The designated-instance queue counts only for the connection that drains it; others would find
// work they never take and not wait. bridgeSyncDispatch and the trunk retry are not looked at
// here, so they are served when some other wake-up or the kDispatchWaitUs limit ends the wait.
bool TxWorkPending(const GnrConnection* conn) {
  return !ozn_ListEmpty(&conn->ctrlOps) || !GnrDispatchQueueDrained(&conn->txQueue) ||
         !GnrDispatchQueueDrained(&conn->releaseQueue) || (conn->diDispatch && GnrDIQueued());
}

// What a wait that found work at once reports.
HXK_ReturnStatus Pending() { return hxk_WorldIsDeathPending() ? HXK_DEATH_PENDING : HXK_OK; }

// Waits for a wake-up unless work came while the world was busy: the queue
// lock is held from the look to the wait, so no wake-up is missed.
HXK_ReturnStatus WaitTx(GnrConnection* conn) {
  GnrSpLock(conn->txQueue.lock);
  // A dispatcher that finds work on each pass does not reach the wait, so it has to learn of its
  // pending death here.
  HXK_ReturnStatus st = Pending();
  if (!TxWorkPending(conn))
    st = hxk_WorldWait(EventOf(&conn->txState), L(conn->txQueue.lock), kDispatchWaitUs,
                       "Listening for GNR dispatch events");
  GnrSpUnlock(conn->txQueue.lock);
  return st;
}

HXK_ReturnStatus WaitData(GnrConnection* conn) {
  GnrSpLock(conn->dataQueue.lock);
  HXK_ReturnStatus st = Pending();
  if (GnrDispatchQueueDrained(&conn->dataQueue))
    st = hxk_WorldWait(EventOf(&conn->dataState), L(conn->dataQueue.lock), kDispatchWaitUs,
                       "Listening for GNR dispatch data pkt");
  GnrSpUnlock(conn->dataQueue.lock);
  return st;
}

// Runs on each pass and goes on only if the trunk is missing, the port is enabled, at least one
// LIF is counted and the retry time has come.
void RetryTrunk(GnrConnection* conn) {
  if ((conn->flags & kConnTrunk) || PortDisabled(conn)) return;
  if (conn->overlayLifCount.load() + conn->bridgeLifCount.load() == 0) return;
  if (GnrNowSec() < conn->nextTrunkRetry) return;
  GnrCreateVxlanTrunk(conn);
}

// On a disabled port the packets are released instead of sent, so the queue still empties and the
// dispatcher can go back to waiting.
void ServeQueue(GnrDispatchQueue* q, GnrConnection* conn, uint8_t isDataQueue) {
  if (GnrDispatchQueueDrained(q)) return;
  if (PortDisabled(conn))
    GnrDispatchQueueReleasePkts(q);
  else
    GnrTxDispatchQueueDrainInChunks(q, conn->portId, isDataQueue);
}

// The loop tests dying only after the body, so the pass in which death is reported still serves
// the work already queued.
void GnrTxDispatchProc(void* arg) {
  auto* conn = static_cast<GnrConnection*>(arg);
  conn->txState.store(kDispatcherRunning);
  for (bool dying = false; !dying;) {
    dying = WaitTx(conn) == HXK_DEATH_PENDING;
    if (conn->bridgeSyncDispatch.load(std::memory_order_relaxed)) BridgeSyncDispatch();
    if (conn->diDispatch) GnrDIDoDispatch();
    RetryTrunk(conn);
    GnrConnectionControlQueueProcess(conn);
    if (!GnrDispatchQueueDrained(&conn->releaseQueue)) GnrDispatchQueueReleasePkts(&conn->releaseQueue);
    ServeQueue(&conn->txQueue, conn, 0);
  }
  GNR_LOG(1, "SYS:Exiting GnrTxDispatcher thread for Port 0x%x, wid=0x%x, diDispatch=%d.", conn->portId,
          conn->txWorld, conn->diDispatch);
  // Once more, for operations added after the last pass had looked at the control queue.
  GnrConnectionControlQueueProcess(conn);
  conn->txWorld = 0;
  conn->txState.store(kDispatcherStopped);
}

// As in the transmit loop, the queue gets one last pass after death is reported.
void GnrTxDataPktDispatchProc(void* arg) {
  auto* conn = static_cast<GnrConnection*>(arg);
  conn->dataState.store(kDispatcherRunning);
  for (bool dying = false; !dying;) {
    dying = WaitData(conn) == HXK_DEATH_PENDING;
    ServeQueue(&conn->dataQueue, conn, 1);
  }
  GNR_LOG(1, "SYS:Exiting GnrTxDataPktDispatcher thread for Port 0x%x, wid=0x%x.", conn->portId, conn->dataWorld);
  conn->dataWorld = 0;
  conn->dataState.store(kDispatcherStopped);
}

// *out is written only on success, so a world that did not start leaves its id at 0 and
// GnrConnDispatchFree does not try to kill it.
HXK_ReturnStatus Spawn(const char* name, hxk_WorldStartFunc fn, const char* fnName, GnrConnection* conn,
                       hxk_WorldID* out) {
  hxk_WorldCreateProps p{};
  hxk_NameInitialize(&p.name, name);
  p.moduleID = gnrModuleID;
  p.startFunc = fn;
  p.data = conn;
  p.heapID = gnrHeapID;
  hxk_WorldID id = 0;
  HXK_ReturnStatus st = hxk_WorldCreate(&p, &id);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:World creation failed for %s status: %s", fnName, St(st));
    return st;
  }
  *out = id;
  GNR_LOG(1, "SYS:Spawned %s world with wid 0x%x", name, id);
  return HXK_OK;
}

// Waits until the world has died, so the caller may then free what it used. A failure to destroy
// it or to see it exit is only logged.
void Kill(hxk_WorldID id) {
  GNR_LOG(1, "SYS:Killing wid=%x", id);
  HXK_ReturnStatus st = hxk_WorldDestroy(id);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "SYS:worldId 0x%x couldn't be destroyed! status='%s'", id, St(st));
    return;
  }
  if ((st = hxk_WorldWaitForDeath(id)) != HXK_OK) GNR_LOGST(2, st, "SYS:worldId 0x%x failed to exit", id);
}

void Wake(std::atomic<uint32_t>* state) { hxk_WorldWakeup(EventOf(state)); }

}  // namespace

// The ids are zeroed first because the cleanup after a failure reads them. The queues and the
// control list are ready before the worlds, which use them from their first pass. The chain stops
// at the first failure, whose status st keeps.
HXK_ReturnStatus GnrConnDispatchInit(GnrConnection* conn) {
  conn->txWorld = conn->dataWorld = 0;
  conn->txQueue.dropped = conn->dataQueue.dropped = conn->releaseQueue.dropped = 0;
  conn->txState.store(kDispatcherStopped);
  conn->dataState.store(kDispatcherStopped);
  ozn_ListInit(&conn->ctrlOps);
  HXK_ReturnStatus st;
  if ((st = GnrDispatchQueueInit(&conn->txQueue, 1)) != HXK_OK ||
      (st = GnrDispatchQueueInit(&conn->dataQueue, 1)) != HXK_OK ||
      (st = GnrDispatchQueueInit(&conn->releaseQueue, 1)) != HXK_OK ||
      (st = Spawn("GnrTxDispatcher", GnrTxDispatchProc, "GnrTxDispatchProc", conn, &conn->txWorld)) != HXK_OK ||
      (st = Spawn("GnrTxDataPktDispatcher", GnrTxDataPktDispatchProc, "GnrTxDataPktDispatchProc", conn,
                  &conn->dataWorld)) != HXK_OK) {
    GNR_LOGST(2, st, "SYS:GNR Connection Dispatch Init failed status: %s", St(st));
    GnrConnDispatchFree(conn);
    return st;
  }
  return HXK_OK;
}

// The order matters: the connection gives up the designated-instance queue while its world still
// lives, so no wake-up is aimed at a dead one. Then both worlds end, and only then are the queues
// they drain freed.
void GnrConnDispatchFree(GnrConnection* conn) {
  GnrMcastDispatchGone(conn);
  GnrDIDispatchWithdraw(conn);
  // The ids are read before the worlds clear them on their way out.
  hxk_WorldID tx = conn->txWorld, data = conn->dataWorld;
  if (tx != 0) Kill(tx);
  if (data != 0) Kill(data);
  conn->txWorld = conn->dataWorld = 0;
  GnrDispatchQueueFree(&conn->txQueue);
  GnrDispatchQueueFree(&conn->dataQueue);
  GnrDispatchQueueFree(&conn->releaseQueue);
}

void GnrConnWakeDispatcher(GnrConnection* conn) { Wake(&conn->txState); }

// The packet is queued before the wake-up, so the woken world finds it. A null pkt only wakes.
// lif->conn must be set, as it is used unchecked.
void GnrTxDispatchStart(hxk_Pkt* pkt, GnrLif* lif) {
  GnrConnection* conn = lif->conn;
  if (pkt != nullptr) GnrDispatchQueueAppend(&conn->txQueue, pkt);
  Wake(&conn->txState);
}

// The same for the data queue, which has its own lock, event and world, so it does not wake the
// transmit dispatcher.
void GnrTxDataPktDispatchStart(hxk_Pkt* pkt, GnrLif* lif) {
  GnrConnection* conn = lif->conn;
  if (pkt != nullptr) GnrDispatchQueueAppend(&conn->dataQueue, pkt);
  Wake(&conn->dataState);
}

// The list is circular, so the link before the head is the last LIF. The null packet makes this a
// bare wake-up; an instance without LIFs, or whose last LIF has no connection, is left alone.
void GnrKickLastLif(GnrInstance* inst) {
  if (ozn_ListEmpty(&inst->lifList)) return;
  auto* lif = reinterpret_cast<GnrLif*>(reinterpret_cast<char*>(inst->lifList.prev) - offsetof(GnrLif, instLink));
  if (lif->conn != nullptr) GnrTxDispatchStart(nullptr, lif);
}
