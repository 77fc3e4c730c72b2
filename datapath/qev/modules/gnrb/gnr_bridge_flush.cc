// Flush of every bridge endpoint: when the agent sends its endpoints again
// the start marks each VLAN LIF, an endpoint that comes again loses its
// mark, and the completion deletes what is still marked.
#include "gnr_bridge.h"
#include "gnr_bridge_ha.h"
#include "ozn_bfd.h"

namespace {

// Switch instances belong to the packet filter, not to the agent.
bool IsBridging(const BridgeInstance* inst) { return inst->switchName[0] == '\0'; }

struct Snapshot {
  BridgeInstance* inst[kBridgeMaxInstances];
  uint32_t n;
};

// Every bridging instance, referenced.
void TakeBridging(Snapshot* s) {
  s->n = 0;
  BridgeInstanceForEach(
      [](BridgeInstance* inst, void* arg) {
        auto* s = static_cast<Snapshot*>(arg);
        if (IsBridging(inst) && s->n < kBridgeMaxInstances) {
          BridgeRefInstance(inst);
          s->inst[s->n++] = inst;
        }
        return true;
      },
      s);
}

// The first marked VLAN LIF of the instance; the scope lock is held.
GnrLif* FirstMarked(BridgeInstance* inst) {
  GnrLif* hit = nullptr;
  GnrReadLock(inst->lock);
  for (ozn_ListLink* l = inst->networks.next; l != &inst->networks && hit == nullptr; l = l->next) {
    GnrLif* lif = BridgeNetworkOf(l)->lif;
    if (lif != nullptr && lif->type == kLifTypeVlan && (lif->state & kLifStateSoftFlush)) hit = lif;
  }
  GnrReadUnlock(inst->lock);
  return hit;
}

uint32_t Networks(BridgeInstance* inst) {
  GnrReadLock(inst->lock);
  const uint32_t n = inst->networkCount;
  GnrReadUnlock(inst->lock);
  return n;
}

}  // namespace

void BridgeBeFlushAllStart() {
  GnrReadLock(gnrConnectionLock);
  BridgeInstanceForEach(
      [](BridgeInstance* inst, void*) {
        GnrReadLock(inst->lock);
        for (ozn_ListLink* l = inst->networks.next; l != &inst->networks; l = l->next) {
          GnrLif* lif = BridgeNetworkOf(l)->lif;
          if (lif != nullptr && lif->type == kLifTypeVlan) lif->state |= kLifStateSoftFlush;
        }
        GnrReadUnlock(inst->lock);
        return true;
      },
      nullptr);
  GnrReadUnlock(gnrConnectionLock);
}

void BridgeInstanceFlush(BridgeInstance* inst) {
  BFD_GlobalWriteLock();
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(gnrVniLifHashLock);
  BridgeHaPending assess{};
  GnrWriteLock(inst->scope);
  while (GnrLif* lif = FirstMarked(inst)) BridgeLifDeleteLocked(lif, inst, &assess);
  // The overlay LIF alone joins nothing.
  if (Networks(inst) == 1) BridgeLifCleanUpLocked(inst, false, &assess);
  GnrWriteUnlock(inst->scope);
  BridgeHaAssessPending(&assess);
  GnrWriteUnlock(gnrVniLifHashLock);
  GnrWriteUnlock(gnrConnectionLock);
  BFD_GlobalWriteUnlock();
}

void BridgeBeFlushAllComplete() {
  auto* s = static_cast<Snapshot*>(GNR_Alloc(sizeof(Snapshot)));
  if (s == nullptr) {
    GNR_LOG(2, "CP:Bridge BE Flush: out of memory");
    return;
  }
  TakeBridging(s);
  for (uint32_t i = 0; i < s->n; ++i) {
    BridgeInstance* inst = s->inst[i];
    BridgeInstanceFlush(inst);
    if (Networks(inst) == 0) {
      GnrWriteLock(gnrListLock);
      if (BridgeDestroyBridgingInstance(inst) == HXK_BUSY) GNR_LOG(2, "Failed to delete bridge instance %s", inst->name);
      GnrWriteUnlock(gnrListLock);
    }
    BridgeUnrefInstance(inst);
  }
  GNR_Free(s);
}
