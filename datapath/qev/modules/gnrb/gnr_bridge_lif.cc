// Bridge LIFs: router LIF records a bridging instance joins its networks
// by, one overlay LIF and VLAN LIFs, each in the LIF-by-network hash under
// the bridge's kind and paired with the router LIF of the same segment so
// that the router's MAC is a static entry of the bridge. Changes run with
// the connection lock, the hash lock and the instance's scope lock held
// for writing, in that order.
#include "gnr_bridge.h"
#include "gnr_bridge_ha.h"
#include "hxk/portset_class.h"
#include "ozn_bfd.h"
#include "ozn_gnl2.h"

namespace {

// Adds, changes and deletes the bridge's LIFs and keeps their networks, ports, static entries and
// per-connection counts in step. An add builds port and network, asks the connection's queue for
// the overlay parts and, if wanted, enables the LIF, which puts it in the hash and pairs it with a
// router LIF of the same segment. A delete takes this apart again, and an overlay LIF may outlive
// it until BridgeLifDetachDeferredProc drops its network references and frees it. The counts on
// the connection decide when its shared trunk and sink port are requested and given up.
constexpr uint32_t kRefDynamic = 1, kUnrefDynamic = 3, kUnrefStatic = 2;
constexpr uint32_t kBridgeLifKeep = 0x20, kOverlayFlagsCleared = 0x2100, kOverlayParam = 0x200;

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

// With VniOf this gives the pair that names a segment, one side zero: VLAN LIF 100 gives (100, 0),
// overlay LIF 5000 gives (0, 5000).
uint16_t VlanOf(const GnrLif* lif) { return lif->type == kLifTypeVlan ? static_cast<uint16_t>(lif->lifId) : 0; }
uint32_t VniOf(const GnrLif* lif) { return lif->type == kLifTypeOverlay ? lif->lifId : 0; }

void Lock() {
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(gnrVniLifHashLock);
}
void Unlock() {
  GnrWriteUnlock(gnrVniLifHashLock);
  GnrWriteUnlock(gnrConnectionLock);
}

// Takes the instance's lock itself, so the caller must not hold it. The LIF is returned without a
// reference; the scope lock held by the caller keeps it in place.
GnrLif* FindByNameLocked(BridgeInstance* inst, const char* name) {
  GnrLif* hit = nullptr;
  GnrReadLock(inst->lock);
  for (ozn_ListLink* l = inst->networks.next; l != &inst->networks && hit == nullptr; l = l->next) {
    GnrLif* lif = BridgeNetworkOf(l)->lif;
    if (lif != nullptr && strncmp(lif->name, name, GNR_NAME_LEN) == 0) hit = lif;
  }
  GnrReadUnlock(inst->lock);
  return hit;
}

// The scope lock is held for writing.
void Pair(GnrLif* blif, GnrLif* rlif) {
  BridgeNetwork* net = blif->bridgeNet;
  BridgeInstance* inst = net->inst;
  blif->flags |= kBridgeLifPaired;
  rlif->flags |= kBridgeLifPaired;
  // The MAC is copied before the entry is learned, since the entry is keyed by the bridge LIF's
  // copy. Unpair deletes by that same copy, so it needs no router LIF to find the entry.
  std::memcpy(blif->mac, rlif->mac, 6);
  // The bridge belongs to the router its LIFs pair with: state changes and
  // table uploads of that router select it.
  if (rlif->inst != nullptr) inst->routerInstId = rlif->inst->id;
  BridgeLearnFdbEntryByMac(inst, &inst->fdb, blif->mac, VlanOf(blif), 0, VniOf(blif), kFdbStatic | kFdbLifMac, net);
}

// Does nothing on a LIF that is not paired, so a repeated call has no effect. rlif may be null
// when the router LIF is no longer in the hash; bridgeNet must still be set.
void Unpair(GnrLif* blif, GnrLif* rlif) {
  if (!(blif->flags & kBridgeLifPaired)) return;
  blif->flags &= ~kBridgeLifPaired;
  if (rlif != nullptr) rlif->flags &= ~kBridgeLifPaired;
  BridgeInstance* inst = blif->bridgeNet->inst;
  BridgeDeleteFdbEntry(inst, &inst->fdb, blif->mac, VlanOf(blif), VniOf(blif), 0, 1);
}

// The network's ports go, then the network; the caller holds a reference.
void DestroyPortsAndNetwork(BridgeInstance* inst, BridgeNetwork* net) {
  while (BridgePort* port = BridgeGetNetworkBridgingPort(net)) {
    BridgeDestroyBridgingPort(port);
    BridgeUnrefPort(port);
  }
  GnrWriteLock(inst->lock);
  BridgeDestroyNetworkLocked(net);
  GnrWriteUnlock(inst->lock);
}

void Enqueue(GnrConnection* conn, GnrConnOp op, GnrLif* lif) {
  HXK_ReturnStatus st = GnrConnCtrlEnqueue(conn, op, lif);
  if (st != HXK_OK) GNR_LOGST(2, st, "Cannot queue operation %u on marrow=%s: %s", op, conn->switchName, St(st));
}

// The last step in a LIF's life; lif is gone on return. fetch_sub gives the count before the drop,
// so 1 means no overlay LIF is left and the trunk can go, while going from 2 to 1 keeps it. A
// connection being removed gets no new queue work. bridgeLifCount is the caller's to drop.
void CompleteAndFree(GnrLif* lif) {
  GnrConnection* conn = lif->conn;
  const bool removing = (conn->flags.load() & kConnBeingRemoved) != 0;
  if (lif->type == kLifTypeOverlay && conn->overlayLifCount.fetch_sub(1) == 1) {
    GNR_LOG(1, "Last LIF detached on marrow %s. Requesting vxlan trunk delete.", conn->switchName);
    if (!removing) Enqueue(conn, kOpTrunkDestroy, nullptr);
  }
  conn->lifCount.fetch_sub(1);
  GnrFreeLif(lif);
}

// The LIF is off its network and out of the hash: HXK_BUSY when the
// overlay's reference is let go of later, on the connection's queue.
HXK_ReturnStatus Detach(BridgeInstance* inst, GnrLif* lif, bool connGoing) {
  if (lif->flags & (kLifDetaching | kLifDetached)) {
    GNR_LOG(2, "[%s:%s]: Already detached: lifFlags = 0x%x", inst->name, lif->name, lif->flags);
    return HXK_OK;
  }
  // Has to come before bridgeNet is cleared, because unpairing reaches the instance's table
  // through it.
  BridgeDisableLif(lif);
  BridgeNetwork* net = lif->bridgeNet;
  GnrWriteLock(net->lock);
  net->lif = nullptr;
  lif->bridgeNet = nullptr;
  GnrWriteUnlock(net->lock);
  BridgeUnrefNetwork(net);
  // Set before the LIF is queued, since BridgeLifDetachDeferredProc turns away a LIF without this
  // flag.
  lif->flags |= kLifDetaching;
  GnrConnection* conn = lif->conn;
  if (connGoing || (conn->flags.load() & kConnBeingRemoved)) {
    conn->bridgeLifCount.fetch_sub(1);
    CompleteAndFree(lif);
    return HXK_OK;
  }
  // Again the count before the drop: 1 means this was the last bridge LIF on the connection, so
  // its sink port is no longer needed.
  if (conn->bridgeLifCount.fetch_sub(1) == 1) {
    Enqueue(conn, kOpSinkPortUnset, nullptr);
    GNR_LOG(1, "Deleted sink port on marrow=%s, port=0x%x", conn->switchName, conn->portId);
  }
  // On HXK_BUSY the LIF belongs to the queue, which is to finish the detach and free it, so the
  // caller must not touch it again. VLAN LIFs, and LIFs the queue refuses, are freed below.
  if (lif->type == kLifTypeOverlay && !(lif->flags & kLifLink) &&
      GnrConnCtrlEnqueue(conn, kOpDetachLif, lif) == HXK_OK)
    return HXK_BUSY;
  CompleteAndFree(lif);
  return HXK_OK;
}

// Deletes the LIF, out of the LIF table first, the instance entries on its
// network, its port and the network; with assess, a VLAN LIF's HA endpoint
// as well.
HXK_ReturnStatus DeleteLocked(BridgeInstance* inst, GnrLif* lif, bool connGoing = false,
                              BridgeHaPending* assess = nullptr) {
  BridgeLifTblRemove(lif);
  if (assess != nullptr && lif->type == kLifTypeVlan)
    BridgeHaPendingAdd(assess, BridgeHATakeEndpointOfLif(lif));
  else
    BridgeHAForgetEndpointLif(lif);
  BridgeNetwork* net = lif->bridgeNet;
  // Detach drops the LIF's reference to the network, so this one keeps it alive until its ports
  // and the network itself are destroyed.
  BridgeRefNetwork(net);
  BridgeDeleteFdbOnNetwork(inst, &inst->fdb, net);
  HXK_ReturnStatus st = Detach(inst, lif, connGoing);
  DestroyPortsAndNetwork(inst, net);
  BridgeUnrefNetwork(net);
  return st;
}

// A LIF of that name again: updated in place, HXK_EXISTS when it cannot be.
HXK_ReturnStatus UpdateDuplicateLocked(BridgeInstance* inst, GnrLif* lif, uint32_t type, uint32_t id, uint32_t flags,
                                       uint32_t repMode) {
  lif->state &= static_cast<uint8_t>(~kLifStateSoftFlush);
  if (lif->type == kLifTypeOverlay) {
    // An overlay LIF repeated with another id or type is left as it is, and the answer is still
    // HXK_OK.
    if (lif->lifId != id || type != kLifTypeOverlay) return HXK_OK;
    const bool changed = lif->repMode != repMode || (lif->flags & kOverlayParam) != (flags & kOverlayParam);
    lif->flags = (lif->flags & ~kOverlayParam) | (flags & kOverlayParam);
    lif->repMode = repMode;
    if (changed && (lif->flags & (kLifOverlayRef | kLifRefPending)) &&
        GnrConnCtrlEnqueue(lif->conn, kOpUpdateVxlan, lif) != HXK_OK)
      GNR_LOG(2, "Cannot add Vxlan parameters Update action on lif(%s) to Control Queue: ", lif->name);
    return HXK_OK;
  }
  // Here a VLAN LIF moves to another VLAN; one repeated with the same id falls through to
  // HXK_EXISTS.
  if (lif->type == type && lif->lifId != id) {
    BridgeNetwork* net = lif->bridgeNet;
    if (BridgeGetNetworkInt(inst, static_cast<uint16_t>(id), 0) != nullptr) {
      GNR_LOG(2, "Failed to change LIF vlanid:%s, Id: %d", lif->name, static_cast<int>(id));
      return HXK_EXISTS;
    }
    BridgeDeleteFdbOnNetwork(inst, &inst->fdb, net);
    const bool enabled = (lif->state & kLifStateEnabled) != 0;
    // The LIF must leave the hash and its router LIF under the old id, then return under the new
    // one: going from 10 to 20, changing lifId first would make the lookup search for 20. A failed
    // return is logged, and the LIF stays disabled although HXK_OK is returned.
    if (enabled) BridgeDisableLif(lif);
    lif->lifId = id;
    net->vlan = static_cast<uint16_t>(id);
    if (enabled && BridgeEnableLif(lif) != HXK_OK)
      GNR_LOG(2, "Failed to change LIF vlanid:%s, Id: %d", lif->name, static_cast<int>(id));
    return HXK_OK;
  }
  GNR_LOG(2, "Duplicate with Lif Name:%s, Type: %d, Id: %d", lif->name, static_cast<int>(type), static_cast<int>(id));
  return HXK_EXISTS;
}

struct AddArgs {
  const char *lifName, *endpointName, *switchId;
  uint32_t type, id, flags, repMode;
  uint8_t state, inTable;
};

// Undoes a half-made LIF: its network, port and connection counts.
void UndoAdd(BridgeInstance* inst, GnrLif* lif, bool overlayUser, bool bridgeUser) {
  GnrConnection* conn = lif->conn;
  if (BridgeNetwork* net = lif->bridgeNet) {
    BridgeRefNetwork(net);
    net->lif = nullptr;
    lif->bridgeNet = nullptr;
    BridgeUnrefNetwork(net);
    DestroyPortsAndNetwork(inst, net);
    BridgeUnrefNetwork(net);
  }
  // The two bools say which connection counts were already raised: the overlay one alone when the
  // reference request fails, both for an overlay LIF that cannot be enabled. lifCount was raised
  // in either case.
  if (overlayUser && conn->overlayLifCount.fetch_sub(1) == 1) Enqueue(conn, kOpTrunkDestroy, nullptr);
  if (bridgeUser && conn->bridgeLifCount.fetch_sub(1) == 1) Enqueue(conn, kOpSinkPortUnset, nullptr);
  conn->lifCount.fetch_sub(1);
  GnrFreeLif(lif);
}

HXK_ReturnStatus AddLocked(BridgeInstance* inst, const AddArgs& a) {
  if (GnrLif* dup = FindByNameLocked(inst, a.lifName)) {
    HXK_ReturnStatus st = UpdateDuplicateLocked(inst, dup, a.type, a.id, a.flags, a.repMode);
    if (st == HXK_OK) inst->enabled = dup->state & kLifStateEnabled;
    return st;
  }
  GnrLif* lif = GnrAllocLif(a.lifName, a.id, a.type);
  if (lif == nullptr) {
    GNR_LOG(2, "[B:%s,L:%s]: Error: Unable to allocate Lif", inst->name, a.lifName);
    return HXK_NO_MEMORY;
  }
  lif->flags = (a.flags & ~kBridgeLifKeep) | kLifBridge;
  // The wanted state is not copied here: BridgeEnableLif sets the enabled bit itself and would
  // return early if it found it set.
  lif->state = 0;
  GnrConnection* conn = GnrFindConnectionInfoByMarrowId(a.switchId);
  if (conn == nullptr) {
    GNR_LOG(2, "[B:%s,L:%s]: Error: Unable to find the GNR connection for marrow Id :%s ", inst->name, a.lifName,
            a.switchId);
    GnrFreeLif(lif);
    return HXK_FAILURE;
  }
  // A segment has one network in an instance, so a second LIF on the same VLAN or VNI is refused
  // before a port or a count needs undoing.
  if (BridgeGetNetworkInt(inst, VlanOf(lif), VniOf(lif)) != nullptr) {
    GNR_LOG(2, "[B:%s,L:%s]: Error: Network the lif is attached to already exists", inst->name, a.lifName);
    GnrFreeLif(lif);
    return HXK_EXISTS;
  }
  BridgePort* port = nullptr;
  HXK_ReturnStatus st = BridgeCreateBridgingPort(inst, conn->portId, VlanOf(lif), VniOf(lif), 1, &port);
  if (st != HXK_OK) {
    GnrFreeLif(lif);
    return st;
  }
  BridgeNetwork* net = port->network;
  // This reference stands for the LIF's bridgeNet pointer and is dropped in Detach or UndoAdd.
  BridgeRefNetwork(net);
  net->lif = lif;
  lif->bridgeNet = net;
  lif->conn = conn;
  conn->lifCount.fetch_add(1);
  const bool overlay = lif->type == kLifTypeOverlay;
  if (overlay) {
    lif->flags &= ~kOverlayFlagsCleared;
    lif->repMode = a.repMode;
    // fetch_add gives the count before the raise, so 0 means the first overlay LIF. The trunk is
    // requested ahead of the reference below, so that the queue gets them in that order.
    if (conn->overlayLifCount.fetch_add(1) == 0) Enqueue(conn, kOpTrunkCreate, nullptr);
    if ((st = GnrConnCtrlEnqueue(conn, kOpRefLifAndSend, lif)) != HXK_OK) {
      GNR_LOG(2, "Cannot ref vxlan network %d on marrow=%s", static_cast<int>(lif->lifId), conn->switchName);
      UndoAdd(inst, lif, true, false);
      return st;
    }
    GNR_LOG(1, "Lif:%s Ref Request for Bridge vni %d has been sent", lif->name, static_cast<int>(lif->lifId));
  }
  if (conn->bridgeLifCount.fetch_add(1) == 0) {
    Enqueue(conn, kOpSinkPortSet, nullptr);
    GNR_LOG(1, "Created sink port on marrow=%s, port=0x%x", conn->switchName, conn->portId);
  }
  if ((a.state & kLifStateEnabled) && (st = BridgeEnableLif(lif)) != HXK_OK) {
    GNR_LOG(2, "[B:%s,L:%s]: Error: Failed to add lif to hash table (%s)", inst->name, a.lifName, St(st));
    if (overlay) Enqueue(conn, kOpUnrefLif, lif);
    UndoAdd(inst, lif, overlay, true);
    return st;
  }
  if (a.inTable) BridgeLifTblInsert(lif);
  inst->enabled = lif->state & kLifStateEnabled;
  return HXK_OK;
}

}  // namespace

// Needs the hash lock held for writing and bridgeNet set. The enabled bit is taken back if the
// hash refuses the LIF, so that bit and hash agree. A router LIF that arrives later is paired
// through BridgeParingWithGnrLif.
HXK_ReturnStatus BridgeEnableLif(GnrLif* lif) {
  if (lif->state & kLifStateEnabled) return HXK_OK;
  lif->state |= kLifStateEnabled;
  HXK_ReturnStatus st = GnrAddLifToHash(lif);
  if (st != HXK_OK) {
    lif->state &= static_cast<uint8_t>(~kLifStateEnabled);
    return st;
  }
  if (GnrLif* rlif = GnrLifInHashOfKind(lif->lifId, lif->type, kVniSlotRouter)) Pair(lif, rlif);
  return HXK_OK;
}

void BridgeDisableLif(GnrLif* lif) {
  if (!(lif->state & kLifStateEnabled)) return;
  lif->state &= static_cast<uint8_t>(~kLifStateEnabled);
  Unpair(lif, GnrLifInHashOfKind(lif->lifId, lif->type, kVniSlotRouter));
  GnrRemoveLifFromHash(lif);
}

HXK_ReturnStatus BridgeLifAdd(const char* bridgeName, const char* switchId, const char* lifName,
                              const char* endpointName, uint32_t type, uint32_t id, uint32_t flags,
                              uint32_t repMode, uint8_t state, uint8_t insertInTable) {
  // VLAN ids run from 1 to 4094 and overlay ids from 1 to 0xffffff, 24 bits; VLAN 4095 or id 0
  // comes back as HXK_BAD_PARAM before the instance is looked up.
  if ((type != kLifTypeVlan && type != kLifTypeOverlay) || (type == kLifTypeVlan && (id == 0 || id > 4094)) ||
      (type == kLifTypeOverlay && (id == 0 || id > 0xffffff)))
    return HXK_BAD_PARAM;
  BridgeInstance* inst = BridgeGetInstanceByName(bridgeName, kBridgeByName);
  if (inst == nullptr) {
    GNR_LOG(2, "bridge instance (%s) does not exist", bridgeName);
    return HXK_NOT_FOUND;
  }
  Lock();
  GnrWriteLock(inst->scope);
  HXK_ReturnStatus st = AddLocked(inst, {lifName, endpointName, switchId, type, id, flags, repMode, state, insertInTable});
  GnrWriteUnlock(inst->scope);
  Unlock();
  BridgeUnrefInstance(inst);
  return st;
}

HXK_ReturnStatus BridgeLifDeleteLocked(GnrLif* lif, BridgeInstance* inst, BridgeHaPending* assess) {
  return DeleteLocked(inst, lif, false, assess);
}

HXK_ReturnStatus BridgeLifDelete(const char* lifName, const char* bridgeName) {
  BridgeInstance* inst = BridgeGetInstanceByName(bridgeName, kBridgeByName);
  if (inst == nullptr) {
    GNR_LOG(2, "Bridge instance (%s) does not exist.", bridgeName);
    return HXK_NOT_FOUND;
  }
  BridgeHaPending assess{};
  // The BFD lock is the outermost here, ahead of the connection, hash and scope locks; code that
  // needs several of them must keep this order or risk a deadlock. What DeleteLocked collects in
  // assess is judged after the scope lock is dropped, with the others still held.
  BFD_GlobalWriteLock();
  Lock();
  GnrWriteLock(inst->scope);
  GnrLif* lif = FindByNameLocked(inst, lifName);
  HXK_ReturnStatus st = lif != nullptr ? DeleteLocked(inst, lif, false, &assess) : HXK_ReturnStatus{HXK_NOT_FOUND};
  GnrWriteUnlock(inst->scope);
  BridgeHaAssessPending(&assess);
  Unlock();
  BFD_GlobalWriteUnlock();
  BridgeUnrefInstance(inst);
  return st;
}

void BridgeLifCleanUpLocked(BridgeInstance* inst, bool unload, BridgeHaPending* assess) {
  // The first network is fetched anew on each pass, since the one before has been destroyed and
  // its link cannot be followed. unload makes Detach free overlay LIFs at once instead of queueing
  // them.
  for (;;) {
    GnrReadLock(inst->lock);
    BridgeNetwork* net = ozn_ListEmpty(&inst->networks) ? nullptr : BridgeNetworkOf(inst->networks.next);
    GnrReadUnlock(inst->lock);
    if (net == nullptr) return;
    if (net->lif != nullptr) {
      DeleteLocked(inst, net->lif, unload, assess);
      continue;
    }
    BridgeRefNetwork(net);
    DestroyPortsAndNetwork(inst, net);
    BridgeUnrefNetwork(net);
  }
}

// On success the caller holds a reference and the scope lock for reading, and must give both back
// with BridgeReleaseLif; on null nothing is held and *inst is untouched. The scope lock is taken
// before the hash lock is dropped, so a delete, which needs both, cannot slip in between.
GnrLif* BridgeGetLifByVniAndType(uint32_t lifId, uint32_t type, BridgeInstance** inst) {
  GnrReadLock(gnrVniLifHashLock);
  GnrLif* lif = GnrLifInHashOfKind(lifId, type, kVniSlotBridge);
  if (lif != nullptr && lif->bridgeNet != nullptr) {
    *inst = lif->bridgeNet->inst;
    BridgeRefInstance(*inst);
    GnrReadLock((*inst)->scope);
  } else {
    lif = nullptr;
  }
  GnrReadUnlock(gnrVniLifHashLock);
  return lif;
}

void BridgeReleaseLif(BridgeInstance* inst) {
  // The unlock comes first, because dropping the last reference may free the instance and its lock
  // with it.
  GnrReadUnlock(inst->scope);
  BridgeUnrefInstance(inst);
}

// Goes from the VLAN's bridge LIF to its instance, and from there to the first network with a VNI:
// if VLAN 100 is bridged with VNI 5000, the overlay LIF for 5000 is looked up. Without such a
// network the answer is null.
GnrLif* BridgeGetGnrLifFromVlan(uint16_t vlan) {
  if (!BridgingConfigured()) return nullptr;
  BridgeInstance* inst = nullptr;
  GnrLif* blif = BridgeGetLifByVniAndType(vlan, kLifTypeVlan, &inst);
  if (blif == nullptr) return nullptr;
  uint32_t vni = 0;
  if (blif->flags & kLifBridge) {
    GnrReadLock(inst->lock);
    for (ozn_ListLink* l = inst->networks.next; l != &inst->networks && vni == 0; l = l->next)
      vni = BridgeNetworkOf(l)->vni & 0xffffffu;
    GnrReadUnlock(inst->lock);
  }
  BridgeReleaseLif(inst);
  return vni != 0 ? GnrGetLifByVniAndType(vni, kLifTypeOverlay) : nullptr;
}

BridgeNetwork* BridgeLifNetwork(const GnrLif* lif) { return lif->bridgeNet; }

// On a hit *net carries a reference the caller must drop; the LIF has none of its own. A miss
// returns null and sets *net to null.
GnrLif* BridgeFindLifByName(const char* lifName, BridgeNetwork** net) {
  struct Find {
    const char* name;
    GnrLif* lif;
    BridgeNetwork* net;
  } f{lifName, nullptr, nullptr};
  BridgeInstanceForEach(
      [](BridgeInstance* inst, void* arg) {
        auto* f = static_cast<Find*>(arg);
        GnrReadLock(inst->lock);
        for (ozn_ListLink* l = inst->networks.next; l != &inst->networks && f->lif == nullptr; l = l->next) {
          BridgeNetwork* n = BridgeNetworkOf(l);
          if (n->lif != nullptr && strncmp(n->lif->name, f->name, GNR_NAME_LEN) == 0) {
            f->lif = n->lif;
            f->net = n;
            BridgeRefNetwork(n);
          }
        }
        GnrReadUnlock(inst->lock);
        return f->lif == nullptr;
      },
      &f);
  *net = f.net;
  return f.lif;
}

// ---- what the router asks of the bridge ----
namespace {

// fn on the bridge LIF of the router LIF's segment, under its instance's
// scope lock; the router holds its change locks.
template <typename Fn>
void WithSegmentBridgeLif(GnrLif* rlif, Fn fn) {
  if (!BridgingConfigured()) return;
  GnrLif* blif = GnrLifInHashOfKind(rlif->lifId, rlif->type, kVniSlotBridge);
  if (blif == nullptr || blif->bridgeNet == nullptr) return;
  BridgeInstance* inst = blif->bridgeNet->inst;
  GnrWriteLock(inst->scope);
  fn(blif);
  GnrWriteUnlock(inst->scope);
}

}  // namespace

// For a router LIF that comes after its bridge LIF; the other order is handled in BridgeEnableLif.
// Without a bridge LIF on the segment nothing happens.
void BridgeParingWithGnrLif(GnrLif* rlif) {
  WithSegmentBridgeLif(rlif, [rlif](GnrLif* blif) { Pair(blif, rlif); });
}

void BridgeUnParingWithGnrLif(GnrLif* rlif) {
  WithSegmentBridgeLif(rlif, [rlif](GnrLif* blif) { Unpair(blif, rlif); });
}

namespace {

// Every bridge LIF on the connection: freed at once, since its queue is
// gone with it.
void DropLifsOn(GnrConnection* conn) {
  // One LIF goes per pass, and the search starts over because the lists have changed.
  // bridgeModuleLock covers the search alone; the reference taken under it keeps the instance
  // alive until the delete is done and the locks are dropped.
  for (;;) {
    BridgeInstance* hit = nullptr;
    GnrLif* lif = nullptr;
    Lock();
    GnrSpLock(bridgeModuleLock);
    for (ozn_ListLink* l = bridgeInstanceList.next; l != &bridgeInstanceList && hit == nullptr; l = l->next) {
      BridgeInstance* inst = BridgeInstanceOf(l);
      for (ozn_ListLink* n = inst->networks.next; n != &inst->networks && hit == nullptr; n = n->next)
        if ((lif = BridgeNetworkOf(n)->lif) != nullptr && lif->conn == conn) hit = inst;
    }
    if (hit != nullptr) BridgeRefInstance(hit);
    GnrSpUnlock(bridgeModuleLock);
    if (hit != nullptr) {
      GnrWriteLock(hit->scope);
      DeleteLocked(hit, lif, true);
      GnrWriteUnlock(hit->scope);
    }
    Unlock();
    if (hit == nullptr) return;
    BridgeUnrefInstance(hit);
  }
}

}  // namespace

// The clusters go with the connection their endpoints bridged on.
void BridgeConnectionGone(GnrConnection* conn) {
  if (BridgingConfigured()) DropLifsOn(conn);
  BridgeHAClearClusters();
}

// The overlay's reference of a bridge overlay LIF, in the connection's
// dispatcher; once held the instance bridges.
HXK_ReturnStatus BridgeLifRefOverlay(GnrLif* lif) {
  GnrConnection* conn = lif->conn;
  // The LIF may have begun to detach since the request was queued, or may already hold its
  // reference; either way there is nothing to do.
  if (lif->flags & (kLifDetaching | kLifDetached | kLifOverlayRef)) return HXK_OK;
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(conn->portId, 1, &ps);
  if (st != HXK_OK) return st;
  st = OZNL2_PortRefNetwork(ps, conn->portId, lif->lifId, kRefDynamic);
  hxk_PortsetRelease(ps);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "Lif:%s Failed to ref bridge vni %u: %s", lif->name, lif->lifId, St(st));
    return st;
  }
  // The portset is released before the hash lock is taken, so this method does not hold the two
  // together. bridgeNet is tested because Detach clears it.
  GnrWriteLock(gnrVniLifHashLock);
  lif->flags |= kLifOverlayRef;
  if (lif->bridgeNet != nullptr) lif->bridgeNet->inst->flags.fetch_or(kBridgeOverlayReady);
  GnrWriteUnlock(gnrVniLifHashLock);
  return HXK_OK;
}

// The rest of an overlay LIF's detach: its network references go.
void BridgeLifDetachDeferredProc(GnrLif* lif) {
  if (!(lif->flags & kLifDetaching) || (lif->flags & kLifDetached)) {
    GNR_LOG(2, "[%s]: Invalid LIF state: lifFlags = 0x%x", lif->name, lif->flags);
    return;
  }
  GnrConnection* conn = lif->conn;
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(conn->portId, 1, &ps);
  if (st != HXK_OK) {
    GNR_LOG(2, "[%s]: Failed to acquire %s lock for marrow=%s, portId[%d]: Status %s", lif->name, "Portset",
            conn->switchName, static_cast<int>(conn->portId), St(st));
    return;
  }
  // The dynamic and the static reference are dropped separately, each if its flag says it is held;
  // a failure is logged and does not stop the other or the free below.
  if ((lif->flags & kLifOverlayRef) &&
      (st = OZNL2_PortUnrefNetwork(ps, conn->portId, lif->lifId, kUnrefDynamic)) != HXK_OK)
    GNR_LOG(2, "[%s]: Failed dynamic unref for marrow=%s, portId[%d], VNI[%u]: %s", lif->name, conn->switchName,
            static_cast<int>(conn->portId), lif->lifId, St(st));
  if ((lif->flags & kLifStaticRef) &&
      (st = OZNL2_PortUnrefNetwork(ps, conn->portId, lif->lifId, kUnrefStatic)) != HXK_OK)
    GNR_LOG(2, "[%s]: Failed static unref for marrow=%s, portId[%d], VNI[%u]: %s", lif->name, conn->switchName,
            static_cast<int>(conn->portId), lif->lifId, St(st));
  hxk_PortsetRelease(ps);
  CompleteAndFree(lif);
}
