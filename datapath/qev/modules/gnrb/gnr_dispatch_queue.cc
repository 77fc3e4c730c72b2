// The packet queues of a connection's dispatchers, and their draining into
// the switch through the router's port: packets go in runs that share a
// source port, since a source that stopped sending drops its own run only.
#include "gnr_int.h"
#include "hxk/port.h"
#include "hxk/portset_class.h"

namespace {

void Lock(GnrDispatchQueue* q) {
  if (q->lock != kNoLock) GnrSpLock(q->lock);
}
void Unlock(GnrDispatchQueue* q) {
  if (q->lock != kNoLock) GnrSpUnlock(q->lock);
}

// Every queued packet into out; the queue is drained from now on.
void TakeAll(GnrDispatchQueue* q, hxk_PktList* out) {
  Lock(q);
  hxk_PktListAppend(out, q->pkts);
  q->state.fetch_or(kDispQueueDrained);
  Unlock(q);
}

// Moves the leading packets of `from` that share the first one's source
// port (at most max) into run; their source port.
hxk_PortID SplitRun(hxk_PktList* from, hxk_PktList* run, uint32_t max) {
  hxk_Pkt* first = hxk_PktListGetFirstPkt(from);
  hxk_PortID src = hxk_PktSrcPortIDGet(first);
  for (uint32_t n = 0; n < max && !hxk_PktListIsEmpty(from); ++n) {
    if (hxk_PktSrcPortIDGet(hxk_PktListGetFirstPkt(from)) != src) break;
    hxk_PktListAppendPkt(run, hxk_PktListPopFirstPkt(from));
  }
  return src;
}

bool OutputActive(hxk_PortID port) {
  hxk_Bool active = HXK_FALSE;
  return port != 0 && hxk_PortIsOutputActive(port, &active) == HXK_OK && active;
}

// Injects the run as input of portId, or counts and releases it.
void InjectRun(GnrDispatchQueue* q, hxk_PktList* run, hxk_PortID src, hxk_PortID portId) {
  if (OutputActive(src)) {
    hxk_PortInput(portId, run);
    return;
  }
  q->dropped.fetch_add(hxk_PktListGetCount(run));
  hxk_PktListReleaseAllPkts(run);
}

}  // namespace

HXK_ReturnStatus GnrDispatchQueueInit(GnrDispatchQueue* q, uint8_t locked) {
  if (q->pkts == nullptr) {
    HXK_ReturnStatus st = hxk_PktListAlloc(&q->pkts);
    if (st != HXK_OK) return st;
  }
  hxk_PktListInit(q->pkts);
  q->lock = kNoLock;
  if (locked && GnrCreateSPLock(kRankDispatch, "gnrDisp", "listLock", &q->lock) != HXK_OK) {
    hxk_PktListFree(q->pkts);
    q->pkts = nullptr;
    return HXK_NO_MEMORY;
  }
  q->dropped.store(0);
  q->state.store(kDispQueueInit | kDispQueueDrained);
  return HXK_OK;
}

void GnrDispatchQueueFree(GnrDispatchQueue* q) {
  if (!(q->state.load() & kDispQueueInit)) return;
  GnrDispatchQueueReleasePkts(q);
  if (q->lock != kNoLock) GnrDestroySPLock(&q->lock);
  q->lock = kNoLock;
  hxk_PktListFree(q->pkts);
  q->pkts = nullptr;
  q->state.fetch_and(~kDispQueueInit);
}

void GnrDispatchQueueReleasePkts(GnrDispatchQueue* q) {
  if (!(q->state.load() & kDispQueueInit)) return;
  hxk_PktList local;
  hxk_PktListInit(&local);
  TakeAll(q, &local);
  hxk_PktListReleaseAllPkts(&local);
}

void GnrDispatchQueueAppend(GnrDispatchQueue* q, hxk_Pkt* pkt) {
  Lock(q);
  hxk_PktListAppendPkt(q->pkts, pkt);
  // Once per fill, not per packet: only a drain sets the bit again.
  if (q->state.load(std::memory_order_relaxed) & kDispQueueDrained) q->state.fetch_and(~kDispQueueDrained);
  Unlock(q);
}

void GnrTxDispatchQueueDrain(GnrDispatchQueue* q, hxk_PortID portId) {
  hxk_PktList local, run;
  hxk_PktListInit(&local);
  hxk_PktListInit(&run);
  TakeAll(q, &local);
  while (!hxk_PktListIsEmpty(&local)) {
    hxk_PortID src = SplitRun(&local, &run, UINT32_MAX);
    InjectRun(q, &run, src, portId);
  }
}

void GnrTxDispatchQueueDrainInChunks(GnrDispatchQueue* q, hxk_PortID portId, uint8_t isDataQueue) {
  hxk_PktList local, run;
  hxk_PktListInit(&local);
  hxk_PktListInit(&run);
  TakeAll(q, &local);
  for (uint32_t chunks = 1; !hxk_PktListIsEmpty(&local); ++chunks) {
    if (isDataQueue && !GnrBridgingConfigured()) {
      hxk_PktListReleaseAllPkts(&local);
      return;
    }
    hxk_PortID src = SplitRun(&local, &run, kDispatchChunk);
    hxk_Portset* ps = nullptr;
    if (hxk_PortsetAcquireByPortID(portId, 0, &ps) != HXK_OK) {
      hxk_PktListReleaseAllPkts(&run);
      continue;
    }
    InjectRun(q, &run, src, portId);
    hxk_PortsetRelease(ps);
    if (isDataQueue && chunks % kDataChunksPerYield == 0) hxk_WorldYield();
  }
}
