// The packet-filter path's elements: on the filtered hxknic port they learn
// the VM side's MACs and keep from the VM frames whose destination lives
// elsewhere; on every uplink they learn the wire's MACs and keep from the
// wire frames whose destination lives behind the filtered port.
#include "gnr_bridge_filter.h"
#include "gnr_hxklink.h"

// Four packet callbacks, an input and an output one for the filtered port and the same pair for an
// uplink, find the switch instance by portset name on each call, because their private data holds
// only that name and a port ID. The input callbacks write source MACs into the table of the
// frame's network and the output callbacks look destinations up in it, so each side acts on what
// the other has learned. The callbacks return HXK_OK whatever happens; a frame is held back by
// taking it off the list. The ranks have to exist before elements are inserted at them.
GnrCounter bridgeModuleStats;

namespace {

// The sink port's elements come after the switch's own filters; the
// uplinks' just ahead of them, where the wire's frames are still whole.
constexpr const char* kSinkRank = "POST_FILTER";
constexpr const char* kSwitchFilterRank = "FILTER";
constexpr const char* kSwitchFilterAfter = "PRE_FILTER";
constexpr const char* kUplinkRank = "BRIDGE_UPLINK_FILTER";
// Each flag is set only when this module created the rank itself, so that the teardown leaves a
// rank it merely found in place.
bool sinkRankMade = false, uplinkRankMade = false, switchRankMade = false;
constexpr uint32_t kMaxUplinks = 32;

bool IsMulticast(const uint8_t* mac) { return (mac[0] & 1) != 0; }
// The AND of the six bytes is 0xff only if each one is: ff:ff:ff:ff:ff:fe gives 0xfe. A broadcast
// also passes IsMulticast, so callers test for it first.
bool IsBroadcast(const uint8_t* mac) { return (mac[0] & mac[1] & mac[2] & mac[3] & mac[4] & mac[5]) == 0xff; }

// A non-null result carries a reference that the caller gives back with BridgeUnrefInstance. On
// null the callbacks let the whole list go on as it came.
BridgeInstance* SwitchInstance(const BridgeIOCPriv* p) {
  BridgeInstance* inst = BridgeGetInstanceByName(p->portset, kBridgeBySwitchName);
  if (inst == nullptr) {
    bridgeModuleStats++;
    GNR_LOG(1, "[portset:%s] bridge instance does not exsit", p->portset);
  }
  return inst;
}

// The packet's network: by its VNI when it has one, else by its VLAN.
// Referenced.
BridgeNetwork* PacketNetwork(BridgeInstance* inst, uint16_t vlan, uint32_t vni) {
  BridgeNetwork* hit = nullptr;
  GnrReadLock(inst->lock);
  for (ozn_ListLink* l = inst->networks.next; l != &inst->networks && hit == nullptr; l = l->next) {
    BridgeNetwork* net = BridgeNetworkOf(l);
    // A frame with VNI 5001 and VLAN 10 is matched by 5001 alone; the VLAN decides only when the
    // VNI is 0.
    if (vni != 0 ? net->vni == vni : net->vlan == vlan) hit = net;
  }
  // The reference is taken before the lock goes, while the network is still sure to be listed.
  if (hit != nullptr) BridgeRefNetwork(hit);
  GnrReadUnlock(inst->lock);
  return hit;
}

// Both pointers lead into the packet's mapped bytes, so they must not be used once the packet is
// released.
struct Frame {
  const uint8_t* dst;
  const uint8_t* src;
  uint16_t vlan;
  uint32_t vni;
};
bool ReadFrame(hxk_Pkt* pkt, Frame* f) {
  // The Ethernet header is 14 bytes, two MACs of 6 and a type of 2. A frame with fewer bytes
  // mapped is neither learned, checked nor counted; both callers let it go on.
  if (hxk_PktFrameMappedLenGet(pkt) < 14) return false;
  const uint8_t* eth = hxk_PktFrameMappedPointerGet(pkt);
  *f = {eth, eth + 6, hxk_PktVlanIDGet(pkt), hxk_PktVNIGet(pkt)};
  return true;
}

// Learns every frame's source on its network; frames always go on.
void LearnAll(BridgeInstance* inst, hxk_PktList* list, uint32_t portId, uint8_t flags, uint64_t* counter,
              uint32_t pkts, uint32_t mcast, uint32_t bcast) {
  // One clock reading serves the whole list, so its entries all get the same time.
  const uint64_t now = BridgeNow();
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    Frame f;
    if (!ReadFrame(hxk_PktListIterGetPkt(&it), &f)) continue;
    // A frame on a network the instance does not have is still counted below, only its source is
    // not learned.
    if (BridgeNetwork* net = PacketNetwork(inst, f.vlan, f.vni)) {
      BridgeLearnFdbEntryAt(inst, &net->fdb, f.src, f.vlan, portId, f.vni, flags, now);
      BridgeUnrefNetwork(net);
    }
    counter[pkts]++;
    if (IsBroadcast(f.dst))
      counter[bcast]++;
    else if (IsMulticast(f.dst))
      counter[mcast]++;
  }
}

// Which of the two checks of an output element holds a frame back: 1 the
// destination is on the wrong side, 2 an overlay frame's destination is
// known on a VLAN; 0 it goes.
template <typename WrongSide>
int Withheld(BridgeInstance* inst, const Frame& f, WrongSide wrongSide) {
  // This covers broadcast too: a group address has no single side to live on, so such frames go.
  if (IsMulticast(f.dst)) return 0;
  BridgeNetwork* net = PacketNetwork(inst, f.vlan, f.vni);
  if (net == nullptr) return 0;
  int why = 0;
  // The entry points into the table, so the lock is held until the last look at it.
  GnrReadLock(net->fdb.lock);
  const BridgeFdbEntry* e = BridgeLookupFdbEntry(&net->fdb, f.dst, f.vlan, f.vni);
  // wrongSide is the caller's test, and it sees only an entry found under the frame's own VLAN and
  // VNI. An unknown destination passes it.
  if (e != nullptr && wrongSide(e)) {
    why = 1;
  } else if (f.vni != 0) {
    // Reached also when the first lookup found an entry on the right side. A frame with VNI 5001
    // is looked up again with VNI 0, and a hit whose own VNI is 0 holds it back with 2.
    e = BridgeLookupFdbEntry(&net->fdb, f.dst, f.vlan, 0);
    if (e != nullptr && FdbVni(e) == 0) why = 2;
  }
  // The lock is part of the network, so it is released before the reference that keeps the
  // network.
  GnrReadUnlock(net->fdb.lock);
  BridgeUnrefNetwork(net);
  return why;
}

// Filters the list in place and counts as it goes. The total is raised before the check, so it
// includes frames held back: ten readable frames with two withheld give pkts 10 and two drops
// shared between the two drop counters.
template <typename WrongSide>
void DropWithheld(BridgeInstance* inst, hxk_PktList* list, uint64_t* counter, uint32_t pkts, uint32_t mcast,
                  uint32_t bcast, uint32_t wrongDrops, uint32_t vniDrops, WrongSide wrongSide) {
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    hxk_Pkt* p = hxk_PktListIterGetPkt(&it);
    Frame f;
    if (!ReadFrame(p, &f)) {
      hxk_PktListIterMove(&it);
      continue;
    }
    counter[pkts]++;
    if (IsBroadcast(f.dst))
      counter[bcast]++;
    else if (IsMulticast(f.dst))
      counter[mcast]++;
    if (const int why = Withheld(inst, f, wrongSide); why != 0) {
      counter[why == 1 ? wrongDrops : vniDrops]++;
      hxk_Pkt* gone = nullptr;
      // The removal takes the place of the move: the loop goes on without advancing the iterator,
      // which would otherwise skip the frame after the removed one. The removed packet is ours to
      // release.
      hxk_PktListIterRemovePkt(&it, &gone);
      hxk_PktRelease(gone);
      continue;
    }
    hxk_PktListIterMove(&it);
  }
}

// The callbacks gather a list's counts in an array on the stack, and the shared counters are
// touched once per list, and only where something was counted.
void AddCounts(GnrCounter* to, const uint64_t* from) {
  for (uint32_t i = 0; i < kPortCounters; ++i)
    if (from[i] != 0) to[i] += from[i];
}

// The uplink's record may go while its elements run: their counts are
// added under the instance lock, to the record found again.
void AddUplinkCounts(BridgeInstance* inst, uint32_t portId, const uint64_t* from) {
  GnrReadLock(inst->lock);
  // If the record has gone in the meantime, the counts of this list are lost with it.
  if (BridgeUplink* ul = BridgeGetUplink(inst, portId)) AddCounts(ul->counter, from);
  GnrReadUnlock(inst->lock);
}

// The flags are 0, without kFdbUplink, and that is how UplinkOutput recognizes a MAC as living on
// this side. Without a port record nothing is learned, noPortDrops goes up by one for the whole
// list, and the frames still go on.
HXK_ReturnStatus SinkPortInput(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  auto* p = static_cast<const BridgeIOCPriv*>(priv);
  BridgeInstance* inst = SwitchInstance(p);
  if (inst == nullptr) return HXK_OK;
  if (BridgePort* port = BridgeGetPortFromInstanceByPortID(inst, p->portId)) {
    uint64_t counts[kPortCounters] = {};
    LearnAll(inst, list, p->portId, 0, counts, kPortRxPkts, kPortRxMcast, kPortRxBcast);
    AddCounts(port->counter, counts);
    BridgeUnrefPort(port);
  } else {
    inst->noPortDrops++;
  }
  BridgeUnrefInstance(inst);
  return HXK_OK;
}

// A destination is on the wrong side when it was learned on any port but this one: with port 7
// here, an entry for port 9 holds the frame back and an entry for port 7 lets it through to the
// second check.
HXK_ReturnStatus SinkPortOutput(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  auto* p = static_cast<const BridgeIOCPriv*>(priv);
  BridgeInstance* inst = SwitchInstance(p);
  if (inst == nullptr) return HXK_OK;
  if (BridgePort* port = BridgeGetPortFromInstanceByPortID(inst, p->portId)) {
    const uint32_t id = p->portId;
    uint64_t counts[kPortCounters] = {};
    DropWithheld(inst, list, counts, kPortTxPkts, kPortTxMcast, kPortTxBcast, kPortOutOtherPortDrops,
                 kPortOutVniZeroDrops, [id](const BridgeFdbEntry* e) { return e->portId != id; });
    AddCounts(port->counter, counts);
    BridgeUnrefPort(port);
  } else {
    inst->noPortDrops++;
  }
  BridgeUnrefInstance(inst);
  return HXK_OK;
}

// The answer holds only for the moment of the lock, so it is a bool and not the record, which
// AddUplinkCounts looks up again.
bool HasUplink(BridgeInstance* inst, uint32_t portId) {
  GnrReadLock(inst->lock);
  const bool has = BridgeGetUplink(inst, portId) != nullptr;
  GnrReadUnlock(inst->lock);
  if (!has) inst->noPortDrops++;
  return has;
}

HXK_ReturnStatus UplinkInput(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  auto* p = static_cast<const BridgeIOCPriv*>(priv);
  BridgeInstance* inst = SwitchInstance(p);
  if (inst == nullptr) return HXK_OK;
  if (HasUplink(inst, p->portId)) {
    uint64_t counts[kPortCounters] = {};
    // kFdbUplink marks the entry as the wire's. Without it UplinkOutput would hold back frames for
    // hosts out on the wire.
    LearnAll(inst, list, p->portId, kFdbUplink, counts, kUplinkInPkts, kUplinkInMcast, kUplinkInBcast);
    AddUplinkCounts(inst, p->portId, counts);
  }
  BridgeUnrefInstance(inst);
  return HXK_OK;
}

// The test is the entry's flag, not its port. With two uplinks, a frame leaving by one for a MAC
// learned on the other is therefore not taken as being on the wrong side.
HXK_ReturnStatus UplinkOutput(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void* priv) {
  auto* p = static_cast<const BridgeIOCPriv*>(priv);
  BridgeInstance* inst = SwitchInstance(p);
  if (inst == nullptr) return HXK_OK;
  if (HasUplink(inst, p->portId)) {
    uint64_t counts[kPortCounters] = {};
    DropWithheld(inst, list, counts, kUplinkOutPkts, kUplinkOutMcast, kUplinkOutBcast, kUplinkOutSinkSideDrops,
                 kUplinkOutVniZeroDrops, [](const BridgeFdbEntry* e) { return !(FdbFlags(e) & kFdbUplink); });
    AddUplinkCounts(inst, p->portId, counts);
  }
  BridgeUnrefInstance(inst);
  return HXK_OK;
}

// An element the platform takes with its port (an uplink that goes) is
// forgotten by its record, so that nobody removes it again.
void BridgePortRemove(hxk_IOChainHandle self, hxk_PortID, void* priv) {
  auto* p = static_cast<BridgeIOCPriv*>(priv);
  if (BridgeInstance* inst = BridgeGetInstanceByName(p->portset, kBridgeBySwitchName)) {
    // The write lock is needed because the handles are changed. Only the one equal to self is
    // cleared; the other element of the pair may still be in its chain.
    GnrWriteLock(inst->lock);
    if (BridgeUplink* ul = BridgeGetUplink(inst, p->portId))
      for (hxk_IOChainHandle* h : {&ul->in, &ul->out})
        if (*h == self) *h = nullptr;
    GnrWriteUnlock(inst->lock);
    BridgeUnrefInstance(inst);
  }
  // The private data is freed even when the instance or the record is no longer found.
  GNR_Free(priv);
}

// Each element gets private data of its own, so one of a pair can go without the other. After a
// successful insertion it belongs to the element, and BridgePortRemove frees it; after a failed
// one it is freed here.
HXK_ReturnStatus InsertOne(const char* portset, uint32_t portId, uint32_t chain, const char* rank, hxk_IOChainFn fn,
                           const char* name, hxk_IOChainHandle* out) {
  auto* priv = static_cast<BridgeIOCPriv*>(GNR_Alloc(sizeof(BridgeIOCPriv)));
  if (priv == nullptr) return HXK_NO_MEMORY;
  snprintf(priv->portset, sizeof priv->portset, "%s", portset);
  priv->portId = portId;
  hxk_IOChainInsertProps props{};
  props.moduleID = gnrModuleID;
  props.portID = portId;
  props.name = name;
  props.chain = chain;
  props.rank = rank;
  props.fn = fn;
  props.preRemove = BridgePortRemove;
  props.priv = priv;
  HXK_ReturnStatus st = hxk_IOChainInsert(&props, out);
  if (st != HXK_OK) GNR_Free(priv);
  return st;
}

// Both elements, or neither.
HXK_ReturnStatus InsertPair(const char* portset, uint32_t portId, const char* rank, hxk_IOChainFn in,
                            hxk_IOChainFn out, hxk_IOChainHandle* inH, hxk_IOChainHandle* outH) {
  HXK_ReturnStatus st = InsertOne(portset, portId, HXK_IOCHAIN_INPUT, rank, in, "BridgeInput", inH);
  if (st != HXK_OK) return st;
  if ((st = InsertOne(portset, portId, HXK_IOCHAIN_OUTPUT, rank, out, "BridgeOutput", outH)) != HXK_OK) {
    // The caller gets the status of the failed output insertion, not that of this removal.
    hxk_IOChainRemove(*inH);
    *inH = nullptr;
  }
  return st;
}

// Removes the element and forgets it; the first failure is kept.
void RemoveOne(hxk_IOChainHandle* h, HXK_ReturnStatus* st) {
  // A null handle counts as done. After a failure the later handles are left alone, so the record
  // still shows what remains and the removal can be tried again.
  if (*h == nullptr || *st != HXK_OK) return;
  if ((*st = hxk_IOChainRemove(*h)) == HXK_OK) *h = nullptr;
}

// A rank that exists already is a success, but *made stays false for it and
// BridgeIOChainRanksDestroy passes it by.
HXK_ReturnStatus MakeRank(const char* name, const char* to, bool* made, uint32_t relation = HXK_IOCHAIN_RANK_AFTER) {
  HXK_ReturnStatus st = hxk_IOChainRankCreate(name, to, relation);
  *made = st == HXK_OK;
  return st == HXK_EXISTS ? static_cast<HXK_ReturnStatus>(HXK_OK) : st;
}

}  // namespace

// The switch's filter rank comes first because the other two are placed relative to it. A failure
// stops the sequence, and the flags then tell the teardown which ranks to take back.
HXK_ReturnStatus BridgeIOChainRanksCreate() {
  HXK_ReturnStatus st = MakeRank(kSwitchFilterRank, kSwitchFilterAfter, &switchRankMade);
  if (st == HXK_OK) st = MakeRank(kUplinkRank, kSwitchFilterRank, &uplinkRankMade, HXK_IOCHAIN_RANK_BEFORE);
  return st != HXK_OK ? st : MakeRank(kSinkRank, kSwitchFilterRank, &sinkRankMade);
}

// The two ranks placed relative to the filter rank go before it. With the flags cleared at the
// end, a second call does nothing.
void BridgeIOChainRanksDestroy() {
  if (sinkRankMade) hxk_IOChainRankDestroy(kSinkRank);
  if (uplinkRankMade) hxk_IOChainRankDestroy(kUplinkRank);
  if (switchRankMade) hxk_IOChainRankDestroy(kSwitchFilterRank);
  sinkRankMade = uplinkRankMade = switchRankMade = false;
}

HXK_ReturnStatus BridgeIOChainSinkPortInsert(BridgePort* port, const char* portset, uint32_t portId) {
  HXK_ReturnStatus st = InsertPair(portset, portId, kSinkRank, SinkPortInput, SinkPortOutput, &port->iocIn,
                                   &port->iocOut);
  // InsertPair leaves both elements or none, so the count moves by two here, while the removal
  // lowers it one by one.
  if (st == HXK_OK) port->iocCount += 2;
  return st;
}

HXK_ReturnStatus BridgeIOChainSinkPortRemove(BridgePort* port) {
  HXK_ReturnStatus st = HXK_OK;
  for (hxk_IOChainHandle* h : {&port->iocIn, &port->iocOut}) {
    // RemoveOne also succeeds on a null handle, so a repeated call after a partial removal must
    // lower the count only for an element that was really there.
    const bool had = *h != nullptr;
    RemoveOne(h, &st);
    if (st != HXK_OK) return st;
    if (had) port->iocCount--;
  }
  return HXK_OK;
}

// The caller holds inst->lock, and the result may be used only as long as the record is sure to
// stay. The list runs through the link inside each record, so the offset of link is taken off to
// reach its start.
BridgeUplink* BridgeGetUplink(BridgeInstance* inst, uint32_t portId) {
  for (ozn_ListLink* l = inst->uplinks.next; l != &inst->uplinks; l = l->next) {
    auto* ul = reinterpret_cast<BridgeUplink*>(reinterpret_cast<char*>(l) - offsetof(BridgeUplink, link));
    if (ul->portId == portId) return ul;
  }
  return nullptr;
}

HXK_ReturnStatus BridgeIOChainUplinkInsert(BridgeInstance* inst, const char* portset, uint32_t portId) {
  auto* ul = static_cast<BridgeUplink*>(GNR_Alloc(sizeof(BridgeUplink)));
  if (ul == nullptr) return HXK_NO_MEMORY;
  ul->portId = portId;
  hxk_PortClientNameGet(portId, ul->name, sizeof ul->name);
  // The elements go in before the record is listed. Until then HasUplink finds nothing, and frames
  // pass unlearned and unchecked.
  HXK_ReturnStatus st = InsertPair(portset, portId, kUplinkRank, UplinkInput, UplinkOutput, &ul->in, &ul->out);
  if (st != HXK_OK) {
    GNR_Free(ul);
    return st;
  }
  // The instance's walk and the uplink's event both come here for a new
  // uplink: the one that lists its record first keeps it.
  GnrWriteLock(inst->lock);
  // The check and the push share one write lock; with a gap between them two callers could both
  // list the same port.
  const bool taken = BridgeGetUplink(inst, portId) != nullptr;
  if (!taken) {
    BridgeListPush(&inst->uplinks, &ul->link);
    inst->uplinkCount++;
  }
  GnrWriteUnlock(inst->lock);
  // The loser takes its own pair out again and still reports HXK_OK, since the uplink has a listed
  // record.
  if (taken) {
    RemoveOne(&ul->in, &st);
    RemoveOne(&ul->out, &st);
    GNR_Free(ul);
  }
  return HXK_OK;
}

// An unknown port is a success, so the call can be repeated. On a failed removal the record stays
// listed with the handles not yet removed.
HXK_ReturnStatus BridgeIOChainUplinkRemove(BridgeInstance* inst, uint32_t portId) {
  GnrReadLock(inst->lock);
  BridgeUplink* ul = BridgeGetUplink(inst, portId);
  GnrReadUnlock(inst->lock);
  if (ul == nullptr) return HXK_OK;
  // A record whose port took an element with it goes as well.
  HXK_ReturnStatus st = HXK_OK;
  // The instance lock is not held here, because BridgePortRemove, the hook given at insertion,
  // takes it for writing.
  RemoveOne(&ul->in, &st);
  RemoveOne(&ul->out, &st);
  if (st != HXK_OK) return st;
  GnrWriteLock(inst->lock);
  ozn_ListUnlink(&ul->link);
  inst->uplinkCount--;
  GnrWriteUnlock(inst->lock);
  GNR_Free(ul);
  return HXK_OK;
}

// One uplink that fails is logged and the walk goes on, so HXK_OK means the uplinks could be
// listed, not that each has its elements. Uplinks already served are skipped, so the walk can be
// run again.
HXK_ReturnStatus BridgeIOChainAllUplinksInsert(hxk_Portset* ps, BridgeInstance* inst) {
  hxk_Uplink handles[kMaxUplinks];
  uint32_t count = 0;
  HXK_ReturnStatus st = hxk_PortsetGetUplinks(ps, handles, kMaxUplinks, &count);
  if (st != HXK_OK) {
    GNR_LOGST(1, st, "Failed to get uplinks for portset %s: %s", hxk_PortsetName(ps), St(st));
    return st;
  }
  for (uint32_t i = 0; i < count; ++i) {
    hxk_PortID port = 0;
    if (hxk_UplinkGetPortID(handles[i], &port) == HXK_OK) {
      GnrReadLock(inst->lock);
      const BridgeUplink* ul = BridgeGetUplink(inst, port);
      // A record is half when BridgePortRemove has cleared a handle, say in is null and out is
      // not. It is removed and the uplink gets a new pair.
      const bool whole = ul != nullptr && ul->in != nullptr && ul->out != nullptr;
      GnrReadUnlock(inst->lock);
      if (ul != nullptr && !whole) BridgeIOChainUplinkRemove(inst, port);
      if (!whole && (st = BridgeIOChainUplinkInsert(inst, hxk_PortsetName(ps), port)) != HXK_OK)
        GNR_LOGST(1, st, "Failed to install IOChain on uplink port 0x%0x for portset %s: %s", port,
                  hxk_PortsetName(ps), St(st));
    }
    hxk_UplinkRelease(handles[i]);
  }
  return HXK_OK;
}

HXK_ReturnStatus BridgeIOChainAllUplinksRemove(BridgeInstance* inst) {
  // The head is read afresh on each turn because the removal frees it. A failure has to end the
  // loop, as the same record would still be at the head.
  for (;;) {
    GnrReadLock(inst->lock);
    BridgeUplink* ul = ozn_ListEmpty(&inst->uplinks) || inst->uplinkCount == 0
                           ? nullptr
                           : reinterpret_cast<BridgeUplink*>(reinterpret_cast<char*>(inst->uplinks.next) -
                                                             offsetof(BridgeUplink, link));
    GnrReadUnlock(inst->lock);
    if (ul == nullptr) return HXK_OK;
    const uint32_t port = ul->portId;
    HXK_ReturnStatus st = BridgeIOChainUplinkRemove(inst, port);
    if (st != HXK_OK) {
      GNR_LOGST(1, st, "Failed to remove IOChain from uplink port 0x%0x : %s", port, St(st));
      return st;
    }
  }
}
