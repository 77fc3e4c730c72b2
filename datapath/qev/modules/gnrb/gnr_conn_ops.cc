// A connection's control operations: work on LIFs, the trunk, teaming and
// multicast that cannot be done where it arises (packet paths, under
// instance or LIF locks, timers) runs here, one operation at a time in
// the order of queuing, in the connection's transmit dispatcher.
#include "gnr_int.h"

namespace {

GnrConnControlOp* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrConnControlOp*>(reinterpret_cast<char*>(l) - offsetof(GnrConnControlOp, link));
}

bool LifOp(uint32_t op) { return op <= kOpUpdateVxlan || op == kOpMcastEnable || op == kOpMcastDisable; }
bool RecordOp(uint32_t op) { return op == kOpLifIp || op == kOpMcastStatusOn || op == kOpMcastStatusOff; }

// The operation's connection and object; the LIF's reference is taken.
HXK_ReturnStatus Resolve(GnrConnection* conn, uint32_t op, GnrLif* lif, const void* rec, GnrConnection** target,
                         void** object) {
  if (op == kOpLifIp) lif = rec != nullptr ? static_cast<const GnrLifIpOp*>(rec)->lif : nullptr;
  if (LifOp(op) || op == kOpLifIp) {
    if (lif == nullptr || lif->conn == nullptr) {
      if (lif != nullptr) GNR_LIF_LOG(2, lif, "No connection available");
      return HXK_INVALID_HANDLE;
    }
    *target = lif->conn;
  } else if (op == kOpMcastStatusOn || op == kOpMcastStatusOff) {
    *target = rec != nullptr ? static_cast<const GnrMcastStatus*>(rec)->conn : nullptr;
  } else {
    *target = conn;
  }
  if (*target == nullptr) return HXK_INVALID_HANDLE;
  if (RecordOp(op)) {
    const uint32_t size = op == kOpLifIp ? sizeof(GnrLifIpOp) : sizeof(GnrMcastStatus);
    if ((*object = GNR_Alloc(size)) == nullptr) return HXK_NO_MEMORY;
    std::memcpy(*object, rec, size);
  } else {
    *object = LifOp(op) ? static_cast<void*>(lif) : static_cast<void*>(*target);
  }
  if (lif != nullptr && (LifOp(op) || op == kOpLifIp)) lif->refCount.fetch_add(1);
  return HXK_OK;
}

// Whether an address operation publishes on the overlay: the LIF's flags
// change under its instance's lock while the operation waits here.
bool PublishesOnOverlay(GnrLif* lif) {
  if (lif->type != kLifTypeOverlay) return false;
  GnrInstance* inst = lif->inst;
  if (inst == nullptr) return !(lif->flags & kLifLink);
  GnrReadLock(inst->lock);
  const bool link = (lif->flags & kLifLink) != 0;
  GnrReadUnlock(inst->lock);
  return !link;
}

void Run(GnrConnection* conn, uint32_t op, void* object) {
  switch (op) {
    case kOpDetachLif:
      if (!(static_cast<GnrLif*>(object)->flags & kLifBridge)) {
        GnrLifDetachDeferredProc(static_cast<GnrLif*>(object));
        break;
      }
      BridgeLifDetachDeferredProc(static_cast<GnrLif*>(object));
      break;
    case kOpRefLif:
    case kOpRefLifAndSend: {
      auto* lif = static_cast<GnrLif*>(object);
      if (lif->flags & kLifBridge) {
        BridgeLifRefOverlay(lif);
        break;
      }
      // No router LIF holds packets while it waits for its reference, so a
      // send has nothing to move yet.
      if (op == kOpRefLifAndSend && (lif->flags & kLifDetached)) break;
      HXK_ReturnStatus st = GnrRefVxlanLifDynamic(lif);
      if (st != HXK_OK) {
        lif->overlayRefFails++;
        GNR_LIF_LOG(2, lif, "Failed to ref overlay network status: %s", hxk_StatusToString(st));
      }
      break;
    }
    case kOpUnrefLif:
      // A bridge LIF's reference goes with its deferred detach.
      if (!(static_cast<GnrLif*>(object)->flags & kLifBridge)) GnrUnrefVxlanLifDynamic(static_cast<GnrLif*>(object));
      break;
    case kOpUpdateVxlan:
      if (!(static_cast<GnrLif*>(object)->flags & kLifBridge)) GnrUpdateVxlanLif(static_cast<GnrLif*>(object));
      break;
    case kOpTrunkCreate:
      GnrCreateVxlanTrunk(conn);
      break;
    case kOpTrunkDestroy:
      GnrDestroyVxlanTrunk(conn);
      break;
    case kOpSinkPortSet:
    case kOpSinkPortUnset:
      GnrConnectionSinkportSet(conn, op == kOpSinkPortSet);
      break;
    case kOpTeamingUpdate:
      GnrUpdateTeaming(conn);
      break;
    case kOpAnnounceAll:
      GnrLifGarpOnAllDI(conn, 0);
      BridgeSendAllRARPs(conn, 0, 1, 0);
      break;
    case kOpOverlayRarps:
      BridgeSendAllRARPs(conn, 1, 0, 1);
      break;
    case kOpPmacRefresh:
      GnrSetUplinkInfoPmacList(conn);
      break;
    case kOpLifIp: {
      auto* rec = static_cast<GnrLifIpOp*>(object);
      if (PublishesOnOverlay(rec->lif)) GnrLifIpOpDeferredProc(rec);
      break;
    }
    case kOpMcastStatusOn:
    case kOpMcastStatusOff:
    case kOpMcastEnable:
    case kOpMcastDisable:
    case kOpIgmpRestart:
    case kOpAllMultiSet:
    case kOpAllMultiClear:
      GnrMcastRunOp(conn, op, object);
      break;
    default:
      GnrConnRunSlotOp(conn, op, object);
      break;
  }
}

// Drops what the enqueue took: the LIF's reference or the record's copy.
void Finish(uint32_t op, void* object) {
  if (op == kOpLifIp) {
    GnrLifUnref(static_cast<GnrLifIpOp*>(object)->lif);
    GNR_Free(object);
  } else if (RecordOp(op)) {
    GNR_Free(object);
  } else if (LifOp(op)) {
    GnrLifUnref(static_cast<GnrLif*>(object));
  }
}

}  // namespace

HXK_ReturnStatus GnrConnCtrlEnqueue(GnrConnection* conn, GnrConnOp op, GnrLif* lif, const void* rec) {
  if (op > kOpLast) return HXK_BAD_PARAM;
  auto* e = static_cast<GnrConnControlOp*>(GNR_Alloc(sizeof(GnrConnControlOp)));
  if (e == nullptr) return HXK_NO_MEMORY;
  GnrConnection* target = nullptr;
  HXK_ReturnStatus st = Resolve(conn, op, lif, rec, &target, &e->object);
  if (st != HXK_OK) {
    GNR_Free(e);
    return st;
  }
  e->op = op;
  GnrSpLock(target->txQueue.lock);
  ozn_ListAppend(&target->ctrlOps, &e->link);
  GnrSpUnlock(target->txQueue.lock);
  GnrConnWakeDispatcher(target);
  return HXK_OK;
}

void GnrConnectionControlQueueProcess(GnrConnection* conn) {
  ozn_ListLink local;
  ozn_ListInit(&local);
  GnrSpLock(conn->txQueue.lock);
  ozn_ListSplice(&local, &conn->ctrlOps);
  GnrSpUnlock(conn->txQueue.lock);
  while (!ozn_ListEmpty(&local)) {
    GnrConnControlOp* e = OfLink(local.next);
    Run(conn, e->op, e->object);
    Finish(e->op, e->object);
    ozn_ListUnlink(&e->link);
    GNR_Free(e);
  }
}
