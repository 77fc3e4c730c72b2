// The slow path: packets the fast path cannot handle enter the host
// switch's input chain of their port with the flow key in the flow-cache
// attribute; what the host switch sends to an enhanced port comes back
// through that port's output element, where the actions the modules
// recorded become an action object installed on the fast path.
#include <cstdio>

#include "hxk/clock.h"
#include "hxk/world.h"
#include "../quillan_int.h"
#include "ozn_fc_attr.h"

namespace ozn::quillan {

QuillanSlowpath* quillanSlowpaths[QUILLAN_MAX_FASTPATHS];

namespace {

hxk_PktAttrHandle gFcAttr = 0;
bool gFcAttrRegistered = false;
// True when this module registered the attribute itself. An attribute found by name belongs to
// someone else and must not be deregistered here.
bool gFcAttrOwned = false;
// One 32-bit slot per world, holding the fast path's index plus one, so that the zero of an unset
// slot means no fast path.
hxk_WorldStorage gWorldStorage = nullptr;
hxk_Slab gRecordSlab = nullptr;
std::atomic<uint32_t> gNumSlowpaths{0};

// The flow-cache module owns the attribute's layout; its record is read
// where that module writes it.
constexpr uint32_t kAttrSize = sizeof(FC_FlowEntryAttr);
// Offsets are added up from the nested structures, so that fields can be read straight from the
// attribute's bytes.
constexpr uint32_t kAttrFlags = offsetof(FC_FlowEntryAttr, flags);
constexpr uint32_t kAttrClient = offsetof(FC_FlowEntryAttr, actionEntity) + offsetof(FC_ActionEntityAttr, clientData);
constexpr uint32_t kAttrDscpPcp = kAttrClient + offsetof(FC_ClientDataAttr, gnl2TmData);
constexpr uint32_t kAttrSegID = kAttrClient + offsetof(FC_ClientDataAttr, vniData);
constexpr uint32_t kAttrPrioTci = kAttrClient + offsetof(FC_ClientDataAttr, vlanData);
constexpr uint32_t kAttrKcpWord = kAttrClient + offsetof(FC_ClientDataAttr, kcpData);
constexpr uint32_t kAttrMasterVlan = kAttrKcpWord + offsetof(FC_KCPActionData, vlanID);
constexpr uint32_t kAttrEncapDecap = kAttrClient + offsetof(FC_ClientDataAttr, encapDecap);
constexpr uint32_t kAttrMask = offsetof(FC_FlowEntryAttr, actionEntity) + offsetof(FC_ActionEntityAttr, actionsBitMap);
constexpr uint32_t kAttrStamp = offsetof(FC_FlowEntryAttr, created);
// The flow key lies at the very start of the attribute and has to end before the flags at 0x4C, or
// writing the key would overwrite them.
static_assert(kAttrFlags == 0x4C && sizeof(QuillanFlowKey) <= kAttrFlags);

// Kinds whose fast-path step exists on this host; a flow recording any
// other (firewall, router, flow export) stays on the slow path.
constexpr uint32_t kCacheable = Bit(QA_NOCACHE) | Bit(QA_KCP_CLEAR) | Bit(QA_DROP) | Bit(QA_DPORT) | Bit(9) |
                                Bit(QA_VLAN_INSERT) | Bit(QA_VLAN_REMOVE) | Bit(QA_PRIO_INSERT) |
                                Bit(QA_PRIO_REMOVE) | Bit(QA_MARK_COS) | Bit(QA_MARK_DSCP) | Bit(QA_GVLAN_INSERT) |
                                Bit(17) | Bit(QA_GNR_SMAC) | Bit(QA_SEGID) | Bit(QA_GVLAN_REMOVE) |
                                Bit(QA_SEGID_CLEAR) | Bit(QA_KCP_MASTER_VLAN) | Bit(QA_ENCAP) | Bit(QA_DECAP);

// Finds the fast path of the current world: a slot value of 3 means index 2. It returns null
// outside a fast-path world and also when the fast path serves a different switch, since its
// actions and counters would not belong to this one.
QuillanFastpath* CurrentFastpath(QuillanSwitch* sw) {
  if (gWorldStorage == nullptr) return nullptr;
  auto* slot = static_cast<uint32_t*>(hxk_WorldStorageLookUpLocal(gWorldStorage));
  if (slot == nullptr || *slot == 0 || *slot - 1 >= QUILLAN_MAX_FASTPATHS) return nullptr;
  QuillanFastpath* fp = sw->fastpaths[*slot - 1];
  return fp != nullptr && fp->sw == sw ? fp : nullptr;
}

// Copies instead of casting, because an offset in the attribute need not be aligned for T.
template <typename T>
T At(const uint8_t* attr, uint32_t off) {
  T v;
  std::memcpy(&v, attr + off, sizeof v);
  return v;
}

// The outer header the fast path puts in front of every packet of the flow,
// laid out as the flow cache's own header cache.
bool FillEncap(QuillanActionObject* a, const uint8_t* attr, uint32_t rec) {
  static_assert(sizeof(FC_GNL2EncapActionData) == sizeof a->overlay);
  FC_GNL2EncapActionDataAttr e;
  std::memcpy(&e, attr + kAttrEncapDecap, sizeof e);
  uint32_t vni = At<uint32_t>(attr, kAttrSegID);
  FC_GNL2EncapActionData enc{};
  // The 50 bytes are the outer Ethernet, IPv4, UDP and Geneve base headers. Option length 12 gives
  // 62 and passes, 16 gives 66 and is refused. The flow then gets no action object and its packets
  // are still forwarded one by one.
  if (FC_PopulateGeneveHdrCache(&enc, &e, vni) != HXK_OK || enc.optLen + 50u > 64u) return false;
  enc.mtu = e.mtu;
  enc.vtepVlanID = e.vtepVlanID;
  enc.udpPortsInHash = 0;
  enc.isUntrustedDscp = (rec & Bit(QA_MARK_DSCP)) ? 1 : 0;
  enc.actCtx = e.actCtx;
  std::memcpy(a->overlay, &enc, sizeof enc);
  a->segID = vni;
  return true;
}

// Turns the actions recorded in the attribute into an action object for this lcore. Null means the
// flow is not installed, not that the packet is lost; Forward sends it on either way. Early exits
// after the allocation must give the object back.
QuillanActionObject* BuildAction(QuillanFastpath* fp, const uint8_t* attr, QuillanPort* in, QuillanPort* out) {
  const auto* key = reinterpret_cast<const QuillanFlowKey*>(attr);
  uint32_t rec = At<uint32_t>(attr, kAttrMask);
  uint32_t cls = (rec & (Bit(QA_ENCAP) | Bit(QA_GNR))) ? quillanFastSlabActionType : quillanFreeTableActionType;
  QuillanActionObject* a = Quillan_ActionAlloc(fp, cls);
  if (a == nullptr) return nullptr;
  // Stamped with the ports' generations only: the lcore's iteration
  // counter runs far ahead of them and would make the flow outlive every
  // later generation bump.
  uint64_t g = in->gen > out->gen ? in->gen : out->gen;
  // The highest of the three generations counts: with 5 on the input port, 7 on the output port
  // and 6 on the switch, the stamp is 7.
  a->gen = g > fp->sw->switchGen ? g : fp->sw->switchGen;
  a->ipVer = (key->b[12] & QUILLAN_KEY_F_IPV6) ? 6 : 4;
  int cls2 = Quillan_MACToFlag(key->b);
  // A drop needs no output port or header data, so it is complete here, and it is accepted for any
  // class of destination MAC. Forwarding below requires class 1.
  if (rec & Bit(QA_DROP)) {
    a->flags = static_cast<uint8_t>(cls2);
    a->mask = rec;
    return a;
  }
  if (cls2 != 1) {
    QuillanFreeActionObject(fp, a);
    return nullptr;
  }
  a->flags = 1;
  // From here on m is the working set: some recorded bits are stripped, and the output port bit is
  // set even if no module recorded it, as the port is known from the element that got the packet.
  uint32_t m = (rec & ~(Bit(0) | Bit(9) | Bit(17) | Bit(19) | Bit(24))) | Bit(QA_DPORT);
  a->outPort = out->index;
  if (m & Bit(QA_KCP_CLEAR)) a->kcpWord = At<uint32_t>(attr, kAttrKcpWord);
  // Opposite actions cancel out, and the order of these three steps matters. Take VLAN remove,
  // priority remove and priority insert together: the second step drops priority remove, since
  // removing the tag covers it, and the third drops priority insert, leaving VLAN remove alone.
  if ((m & Bit(QA_VLAN_INSERT)) && (m & Bit(QA_VLAN_REMOVE))) m &= ~(Bit(QA_VLAN_INSERT) | Bit(QA_VLAN_REMOVE));
  if (m & Bit(QA_VLAN_REMOVE)) m &= ~Bit(QA_PRIO_REMOVE);
  if ((m & Bit(QA_PRIO_INSERT)) && (m & (Bit(QA_VLAN_REMOVE) | Bit(QA_PRIO_REMOVE))))
    m &= ~(Bit(QA_PRIO_INSERT) | Bit(QA_PRIO_REMOVE));
  if (m & (Bit(QA_VLAN_INSERT) | Bit(QA_PRIO_INSERT))) {
    // The priority is the first byte of the VLAN data and the tag control field starts two bytes
    // in.
    a->priority = attr[kAttrPrioTci];
    a->vlanTci = At<uint16_t>(attr, kAttrPrioTci + 2);
  }
  if (m & (Bit(QA_MARK_COS) | Bit(QA_MARK_DSCP))) {
    a->dscp = attr[kAttrDscpPcp];
    a->pcp = attr[kAttrDscpPcp + 1];
  }
  if (m & Bit(QA_SEGID)) a->segID = At<uint32_t>(attr, kAttrSegID);
  if (m & Bit(QA_KCP_MASTER_VLAN)) a->masterVlan = At<uint16_t>(attr, kAttrMasterVlan);
  // Without a usable outer header the object must not be installed, so it goes back to the fast
  // path's pool and the flow stays on the slow path.
  if ((m & Bit(QA_ENCAP)) && !FillEncap(a, attr, rec)) {
    QuillanFreeActionObject(fp, a);
    return nullptr;
  }
  // The decap data comes from the same attribute bytes as the encap data and goes into the same
  // overlay storage; the mask tells how to read it.
  if (m & Bit(QA_DECAP)) std::memcpy(a->overlay, attr + kAttrEncapDecap, sizeof(FC_GNL2DecapActionData));
  // The resolved mask is stored, not the recorded one, so it names the actions whose fields were
  // filled in above.
  a->mask = m;
  return a;
}

// Sends one packet on to the fast path, with an action object when the flow may be cached. On a
// fast-path lcore it is injected at once; from any other world it travels through a ring without
// key or action.
void Forward(QuillanSwitch* sw, QuillanFastpath* fp, QuillanPort* out, hxk_Pkt* pkt, const uint8_t* attr,
             bool hasKey, hxk_PktList* release) {
  QuillanActionObject* a = nullptr;
  uint32_t inIdx = 0xFFFFFFFFu;
  // Byte 14 of the key carries the input port; the mask keeps it between 0 and 127. Without a key
  // the index stays 0xFFFFFFFF, meaning unknown.
  if (hasKey) inIdx = attr[14] & 0x7Fu;
  if (fp != nullptr && hasKey) {
    QuillanPort* in = &sw->ports[inIdx];
    uint32_t rec = At<uint32_t>(attr, kAttrMask);
    bool firewall = (in->cfgFlags | out->cfgFlags) & 1u;
    // Caching needs an enabled input port other than the output, no recorded request to stay
    // uncached or on the slow path, and bit 0 of the attribute's flags clear. If either port has
    // bit 0 of cfgFlags set, a LUMO source or destination action must have been recorded as well.
    // One kind outside kCacheable rules the flow out.
    bool ok = in->state == PORT_ENABLED && in != out && !(rec & (Bit(QA_NOCACHE) | Bit(QA_SLOWPATH))) &&
              !(At<uint32_t>(attr, kAttrFlags) & 1u) &&
              (!firewall || (rec & (Bit(QA_LUMO_SRC) | Bit(QA_LUMO_DST)))) && (rec & ~kCacheable) == 0;
    if (ok) a = BuildAction(fp, attr, in, out);
  }
  hxk_QuillanMbuf* m = nullptr;
  // If the conversion fails, the packet goes to the caller's release list and the action built
  // above is freed, as nothing will carry it further.
  if (hxk_QuillanMbufFromPkt(pkt, fp ? fp->lcore : 0, &m) != HXK_OK) {
    hxk_PktListAppendPkt(release, pkt);
    if (a) QuillanFreeActionObject(fp, a);
    if (fp) fp->sp->stats[out->index].txDrops += 1;
    return;
  }
  hxk_PktRelease(pkt);
  if (fp != nullptr) {
    QuillanFlowKey key;
    if (hasKey) std::memcpy(&key, attr, 64);
    else std::memset(&key, 0, sizeof key);
    QuillanInjectBufsAndActionsToFp(fp, inIdx, out->index, &key, &m, 1, a, a != nullptr);
    return;
  }
  // Here no fast path belongs to this world, so the packet is wrapped in a record for
  // QuillanProcessSpQueued to pick up on an lcore.
  auto* r = static_cast<QuillanSpFlowRecord*>(hxk_SlabAlloc(gRecordSlab));
  if (r == nullptr) {
    hxk_QuillanMbufFree(m, 0);
    return;
  }
  // Zeroing leaves the action pointer null and hasAction false, so the receiving side injects the
  // packet without installing anything.
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  r->pkts[0] = m;
  r->count = 1;
  r->inPort = inIdx;
  r->outPort = out->index;
  bool queued = false;
  // The read lock covers the choice of the fast path and the enqueue, so the ring is still there
  // when the record goes in.
  Quillan_FastpathReadLock();
  if (sw->fastpathMask != 0) {
    // Takes the lowest set bit: a mask of binary 1100 picks fast path 2. The count is undefined
    // for a zero mask, hence the test before it.
    QuillanFastpath* first = sw->fastpaths[__builtin_ctzll(sw->fastpathMask)];
    if (first && first->sp) queued = rte_ring_enqueue(first->sp->fromSp, r) == 0;
  }
  Quillan_FastpathReadUnlock();
  // A full ring, or a switch without fast paths, leaves record and buffer with this function,
  // which has to free both.
  if (!queued) {
    hxk_QuillanMbufFree(m, 0);
    hxk_SlabFree(gRecordSlab, r);
  }
}

// Output element of an enhanced port. It takes the whole list whatever happens: packets are either
// forwarded or put on the release list, so nothing continues down the chain and the result is
// HXK_OK.
HXK_ReturnStatus SlowpathOutput(hxk_IOChainHandle self, hxk_PortID portID, hxk_PktList* list, void*) {
  // Counted before the loop empties the list, because the number is needed again for the counters
  // below.
  uint32_t count = hxk_PktListGetCount(list);
  hxk_PktList release;
  hxk_PktListInit(&release);
  uint32_t swID = 0, slot = 0;
  QuillanSwitch* sw = nullptr;
  if (Quillan_SwitchPortID2FCID(portID, &swID, &slot) != HXK_OK || Quillan_FindByIDAndRefSW(swID, &sw) != HXK_OK) {
    hxk_PktListAppend(&release, list);
  } else {
    QuillanPort* out = &sw->ports[slot];
    QuillanFastpath* fp = CurrentFastpath(sw);
    if (out->state != PORT_ENABLED) {
      if (fp) fp->sp->stats[slot].txDrops += count;
      hxk_PktListAppend(&release, list);
    } else {
      while (hxk_Pkt* pkt = hxk_PktListPopFirstPkt(list)) {
        uint8_t* attr = nullptr;
        // A packet without the attribute, for example one that did not enter through the fast
        // path, is still forwarded; it just cannot lead to an action object.
        bool hasKey = gFcAttrRegistered && hxk_PktAttrGetAddr(pkt, gFcAttr, reinterpret_cast<void**>(&attr)) == HXK_OK &&
                      attr != nullptr;
        Forward(sw, fp, out, pkt, attr, hasKey, &release);
      }
    }
    Quillan_SWDeref(sw);
  }
  hxk_IOChainStatInc(self, HXK_IOCHAIN_STAT_DROPPED, count);
  hxk_PktListReleaseAllPkts(&release);
  return HXK_OK;
}

// Leaves the list as it is. The element marks a place in the input chain: Quillan_SpProcessPkts
// names its handle so that packets enter from there.
HXK_ReturnStatus SlowpathInput(hxk_IOChainHandle, hxk_PortID, hxk_PktList*, void*) { return HXK_OK; }

// Called before an element goes away. It clears a handle only if it is the one being removed, so a
// newer element on the same port keeps its handle.
void IOChainRemoved(hxk_IOChainHandle self, hxk_PortID portID, void*) {
  uint32_t swID = 0, slot = 0;
  QuillanSwitch* sw = nullptr;
  if (Quillan_SwitchPortID2FCID(portID, &swID, &slot) != HXK_OK || Quillan_FindByIDAndRefSW(swID, &sw) != HXK_OK)
    return;
  QuillanPort* p = &sw->ports[slot];
  if (p->slowpathOutputIOCHdl == self) p->slowpathOutputIOCHdl = nullptr;
  if (p->slowpathInputIOCHdl == self) p->slowpathInputIOCHdl = nullptr;
  Quillan_SWDeref(sw);
}

HXK_ReturnStatus Insert(QuillanPort* port, bool output, const char* rank, hxk_IOChainHandle* out) {
  char rankName[96];
  // The build number is appended to the rank, so build 123 would ask for QUILLAN_LEAF_INPUT.123.
  std::snprintf(rankName, sizeof rankName, "%s.%u", rank, OZN_BUILD_NUMBER);
  hxk_IOChainInsertProps p{};
  p.moduleID = qModuleID;
  p.portID = port->portID;
  p.name = output ? "quillan-slowpath-output" : "quillan-slowpath-input";
  p.chain = output ? HXK_IOCHAIN_OUTPUT : HXK_IOCHAIN_INPUT;
  p.rank = rankName;
  p.fn = output ? SlowpathOutput : SlowpathInput;
  p.preRemove = IOChainRemoved;
  HXK_ReturnStatus st = hxk_IOChainInsert(&p, out);
  const char* link = output ? "slowpathOutputIOCHdl" : "slowpathInputIOCHdl";
  if (st != HXK_OK) {
    QLOG("Failed to insert IOChain link %s on port :0x%x  : %s\n", link, port->portID, QSTATUS(st));
    QLOG("Failed to Insert QUILLAN IOchains on port: %#x\n", port->portID);
  } else {
    QLOG("Inserted IOChain Link %s on port 0x%x (%p)\n", link, port->portID, static_cast<void*>(*out));
  }
  return st;
}

}  // namespace

HXK_ReturnStatus Quillan_InitSlowpath() {
  for (auto& s : quillanSlowpaths) s = nullptr;
  gNumSlowpaths = 0;
  // The flow-cache module owns the attribute; this host hands an existing
  // name out by look-up rather than by a second registration.
  HXK_ReturnStatus st = hxk_PktAttrRegister("com.talvor.net.fc", 1, kAttrSize, &gFcAttr);
  gFcAttrOwned = st == HXK_OK;
  if (st == HXK_EXISTS) st = hxk_PktAttrFind("com.talvor.net.fc", &gFcAttr);
  if (st == HXK_OK) {
    uint32_t v = 0;
    if (hxk_PktAttrGetVersion(gFcAttr, &v) != HXK_OK || v != 1) {
      // gFcAttrRegistered is not yet set at this point, so Quillan_CleanupSlowpath would skip the
      // attribute; it has to be released by hand.
      if (gFcAttrOwned) hxk_PktAttrDeregister(gFcAttr);
      gFcAttrOwned = false;
      st = HXK_VERSION_MISMATCH_MAJOR;
    }
  }
  if (st != HXK_OK) {
    QAlert("fcPktAttr acquire failed :%s\n", QSTATUS(st));
    return st;
  }
  // From here on a failure can be left to Quillan_CleanupSlowpath, which frees what exists and
  // skips the rest.
  gFcAttrRegistered = true;
  if ((st = hxk_WorldStorageCreate(qHeap, 4, &gWorldStorage)) != HXK_OK) {
    QAlert("Unable to allocate world storage for QUILLAN SP.\n");
    Quillan_CleanupSlowpath();
    return st;
  }
  hxk_SlabCreateProps sp{};
  hxk_NameInitialize(&sp.name, "QUILLAN-SP");
  sp.moduleID = qModuleID;
  sp.heapID = qHeap;
  sp.objSize = 192;
  sp.alignment = 64;
  sp.minObjects = 512;
  sp.maxObjects = 2097152;
  // Keeps the record within the slab's object size; a larger structure would overrun its slot when
  // Forward clears it.
  static_assert(sizeof(QuillanSpFlowRecord) <= 192);
  if ((st = hxk_SlabCreate(&sp, &gRecordSlab)) != HXK_OK) {
    QAlert("Failed to create slow path action slab [0] (%#x): %s\n", st, QSTATUS(st));
    Quillan_CleanupSlowpath();
    return st;
  }
  return HXK_OK;
}

// Copes with a partly finished setup and with repeated calls, since each handle is tested and then
// cleared.
void Quillan_CleanupSlowpath() {
  if (gFcAttrRegistered && gFcAttrOwned) hxk_PktAttrDeregister(gFcAttr);
  gFcAttrRegistered = gFcAttrOwned = false;
  if (gWorldStorage) hxk_WorldStorageDestroy(gWorldStorage);
  gWorldStorage = nullptr;
  if (gRecordSlab) hxk_SlabDestroy(gRecordSlab);
  gRecordSlab = nullptr;
}

// Sets up the slow-path half of a fast path in memory near its lcore. The object is made visible
// through the switch and the fast path only once its ring exists, because other worlds enqueue to
// the ring as soon as they find it.
HXK_ReturnStatus Quillan_SlowpathCreate(QuillanFastpath* fp) {
  auto* sp = static_cast<QuillanSlowpath*>(Quillan_HeapAlignWithAffinity(sizeof(QuillanSlowpath), 64, fp->affinity,
                                                                         nullptr));
  if (sp == nullptr) {
    QLOG("Cannot allocate memory for QuillanSlowpath %u\n", fp->lcore);
    return HXK_NO_MEMORY;
  }
  std::memset(static_cast<void*>(sp), 0, sizeof *sp);
  sp->index = fp->lcore;
  sp->persist = fp->persist;
  sp->sw = fp->sw;
  HXK_ReturnStatus st = Quillan_CreateBufring(2048, 0, fp->affinity, &sp->fromSp);
  if (st != HXK_OK) {
    QLOG("Fail to allocate FROM-SP bufring for fastpath ID: %u\n", fp->lcore);
    Quillan_HeapFree(sp);
    return st;
  }
  fp->sw->slowpaths[fp->lcore] = sp;
  fp->sp = sp;
  gNumSlowpaths.fetch_add(1);
  return HXK_OK;
}

// Frees everything still waiting before the ring and the object go: buffers and actions in queued
// records, the records themselves, then the unsent batch. A fast path without a slow path is left
// alone.
void Quillan_SlowpathDestroy(QuillanFastpath* fp) {
  QuillanSlowpath* sp = fp->sp;
  if (sp == nullptr) return;
  if (sp->fromSp) {
    void* recs[64];
    uint32_t n;
    while ((n = rte_ring_dequeue_burst(sp->fromSp, recs, 64, nullptr)) > 0) {
      for (uint32_t i = 0; i < n; ++i) {
        auto* r = static_cast<QuillanSpFlowRecord*>(recs[i]);
        // A record has room for 8 buffers, so the count is capped there.
        for (uint32_t j = 0; j < r->count && j < 8; ++j) hxk_QuillanMbufFree(r->pkts[j], fp->lcore);
        if (r->action) QuillanFreeActionObject(fp, r->action);
        hxk_SlabFree(gRecordSlab, r);
      }
    }
    Quillan_DestroyBufring(sp->fromSp);
  }
  for (uint32_t i = 0; i < sp->batchCount; ++i) hxk_QuillanMbufFree(sp->batch[i], fp->lcore);
  fp->sw->slowpaths[fp->lcore] = nullptr;
  fp->sp = nullptr;
  Quillan_HeapFree(sp);
  gNumSlowpaths.fetch_sub(1);
}

// Installs both chain elements or reports failure. Handles already present are kept, so a second
// call for an attached port does nothing. If the client type cannot be read it stays 0 and the
// port is treated as a leaf.
HXK_ReturnStatus Quillan_SlowpathAttachPort(QuillanPort* port) {
  uint32_t type = 0;
  (void)hxk_PortGetClientType(port->portID, &type);
  bool up = type == 3 || type == 4;
  HXK_ReturnStatus st = HXK_OK;
  if (port->slowpathOutputIOCHdl == nullptr &&
      (st = Insert(port, true, up ? "QUILLAN_UPLINK_OUTPUT" : "QUILLAN_LEAF_OUTPUT", &port->slowpathOutputIOCHdl)) !=
          HXK_OK) {
    port->slowpathOutputIOCHdl = nullptr;
    return st;
  }
  if (port->slowpathInputIOCHdl == nullptr &&
      (st = Insert(port, false, up ? "QUILLAN_UPLINK_INPUT" : "QUILLAN_LEAF_INPUT", &port->slowpathInputIOCHdl)) !=
          HXK_OK) {
    port->slowpathInputIOCHdl = nullptr;
    hxk_IOChainHandle h = port->slowpathOutputIOCHdl;
    // The field is cleared ahead of the removal, so the port no longer names an element that is
    // going away. Without the input element the output one is not kept either.
    port->slowpathOutputIOCHdl = nullptr;
    hxk_IOChainRemove(h);
    return st;
  }
  return HXK_OK;
}

void Quillan_SlowpathDetachPort(QuillanPort* port) {
  for (hxk_IOChainHandle* h : {&port->slowpathOutputIOCHdl, &port->slowpathInputIOCHdl}) {
    if (*h == nullptr) continue;
    hxk_IOChainHandle e = *h;
    HXK_ReturnStatus st = hxk_IOChainRemove(e);
    // If removal fails the handle is kept, so the element is still known and a later call can try
    // again.
    if (st == HXK_OK)
      *h = nullptr;
    else
      QLOG("Failed to remove IOChain link on port 0x%x : %s\n", port->portID, QSTATUS(st));
  }
}

// Adds a packet without a flow key to the batch and hands the batch over when it reaches 16. A
// batch goes in through one port, that of its first packet, so packets of different ports must not
// be mixed.
void Quillan_SpFillSpInputTmpBufs(QuillanFastpath* fp, hxk_QuillanMbuf* m, uint32_t port) {
  QuillanSlowpath* sp = fp->sp;
  if (sp->batchCount == 0) {
    sp->batchPort = m->srcPortID;
    sp->batchMask = 0;
  }
  uint32_t i = sp->batchCount++;
  sp->batch[i] = m;
  // A set bit means no key: unkeyed, keyed, unkeyed gives binary 101. Quillan_SpProcessPkts
  // attaches an attribute only where the bit is clear.
  sp->batchMask |= 1ull << i;
  CountByClass(&sp->stats[port], false, hxk_QuillanMbufData(m), m->pktLen);
  if (sp->batchCount >= 16) Quillan_SpProcessPkts(fp, port, 16);
}

// Like Quillan_SpFillSpInputTmpBufs but with a key, so the mask bit stays clear. It does not hand
// over a full batch itself; the caller has to do so in time.
void Quillan_SpAddKeyed(QuillanFastpath* fp, hxk_QuillanMbuf* m, const QuillanFlowKey* key, uint32_t port) {
  QuillanSlowpath* sp = fp->sp;
  if (sp->batchCount == 0) {
    sp->batchPort = m->srcPortID;
    sp->batchMask = 0;
  }
  uint32_t i = sp->batchCount++;
  sp->batch[i] = m;
  // An IPv4 key fills 32 bytes and an IPv6 key 64. The rest of the slot may hold an older key,
  // which does no harm because the later copy uses the same test for the length.
  std::memcpy(&sp->batchKeys[i], key, (key->b[12] & QUILLAN_KEY_F_IPV6) ? 64 : 32);
  CountByClass(&sp->stats[port], false, hxk_QuillanMbufData(m), m->pktLen);
}

// Takes the whole batch into the port's input chain after the module's input
// element; the host switch runs synchronously, so whatever it sends to an
// enhanced port is back on this lcore before the call returns.
HXK_ReturnStatus Quillan_SpProcessPkts(QuillanFastpath* fp, uint32_t port, uint32_t count) {
  QuillanSlowpath* sp = fp->sp;
  if (count > sp->batchCount) count = sp->batchCount;
  QuillanSwitch* sw = fp->sw;
  QuillanPort* in = &sw->ports[port & 0x7Fu];
  uint32_t portID = sp->batchPort ? sp->batchPort : in->portID;
  // Port and mask are copied and the batch is emptied before the host switch runs, so a packet
  // added during that call starts a new batch.
  uint64_t mask = sp->batchMask;
  sp->batchCount = 0;
  sp->batchMask = 0;
  hxk_PktList list;
  hxk_PktListInit(&list);
  uint64_t nowMs = hxk_TimerMonotonicCounter() * 1000ull / hxk_GetMonotonicCounterFrequency();
  uint32_t dropped = 0;
  for (uint32_t i = 0; i < count; ++i) {
    hxk_QuillanMbuf* m = sp->batch[i];
    hxk_PktList one;
    hxk_PktListInit(&one);
    // Converted one at a time, so a failure costs a single packet, whose buffer is then freed here
    // and counted as dropped.
    if (hxk_QuillanMbufsToPktList(&m, 1, &one) != 1) {
      hxk_QuillanMbufFree(m, fp->lcore);
      ++dropped;
      continue;
    }
    hxk_Pkt* pkt = hxk_PktListPopFirstPkt(&one);
    if (!(mask & (1ull << i)) && gFcAttrRegistered) {
      uint8_t* attr = nullptr;
      HXK_ReturnStatus st = hxk_PktAttrCreateAndSet(pkt, gFcAttr, reinterpret_cast<void**>(&attr));
      if ((st == HXK_OK || st == HXK_EXISTS) && attr != nullptr) {
        // An attribute may already exist on the packet, so it is wiped first. Otherwise actions
        // recorded earlier would be read back in Forward as if they belonged to this pass.
        std::memset(attr, 0, kAttrSize);
        // The creation stamp is in milliseconds of the monotonic clock, and one value serves the
        // whole batch.
        std::memcpy(attr + kAttrStamp, &nowMs, 8);
        std::memcpy(attr, &sp->batchKeys[i], (sp->batchKeys[i].b[12] & QUILLAN_KEY_F_IPV6) ? 64 : 32);
      }
    }
    hxk_PktListAppendPkt(&list, pkt);
  }
  sp->stats[port & 0x7Fu].rxDrops += dropped;
  if (hxk_PktListIsEmpty(&list)) return HXK_OK;
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(portID, 0, &ps);
  if (st == HXK_OK) {
    // Without the module's own input element there is no place to enter the chain, so the packets
    // are released below instead.
    if (in->slowpathInputIOCHdl == nullptr) {
      st = HXK_NOT_READY;
    } else {
      uint32_t n = hxk_PktListGetCount(&list);
      st = hxk_PortInputFrom(portID, in->slowpathInputIOCHdl, &list, 0);
      if (st != HXK_OK) sp->stats[port & 0x7Fu].rxDrops += n;
    }
    hxk_PortsetRelease(ps);
    if (st == HXK_OK) return HXK_OK;
  }
  sp->stats[port & 0x7Fu].rxDrops += hxk_PktListGetCount(&list);
  hxk_PktListReleaseAllPkts(&list);
  return st;
}

// Has to run in the lcore's own world, because the look-up is local to the caller. Until it has,
// CurrentFastpath finds nothing there and packets take the ring.
HXK_ReturnStatus Quillan_SpSetCtxIDDWorldStorage(uint32_t index) {
  if (gWorldStorage == nullptr) return HXK_NOT_READY;
  auto* slot = static_cast<uint32_t*>(hxk_WorldStorageLookUpLocal(gWorldStorage));
  if (slot == nullptr) return HXK_NO_MEMORY;
  *slot = index + 1;
  return HXK_OK;
}

uint32_t QuillanProcessSpQueued(QuillanFastpath* fp) {
  uint32_t total = 0;
  void* recs[64];
  uint32_t n;
  // The limit of 64 is tested between bursts, not within one, so a burst already dequeued is
  // finished and the total may exceed it.
  while (total < 64 && (n = rte_ring_dequeue_burst(fp->sp->fromSp, recs, 64, nullptr)) > 0) {
    for (uint32_t i = 0; i < n; ++i) {
      auto* r = static_cast<QuillanSpFlowRecord*>(recs[i]);
      total += QuillanInjectBufsAndActionsToFp(fp, r->inPort, static_cast<uint8_t>(r->outPort), &r->key, r->pkts,
                                               r->count, r->action, r->hasAction);
      // Only the record is freed; its buffers and action were handed over to the injection.
      hxk_SlabFree(gRecordSlab, r);
    }
  }
  return total;
}

void Quillan_SlowpathGetPortStats(QuillanSwitch* sw, uint32_t fpi, uint32_t port, QuillanPortStats* out) {
  if (fpi >= QUILLAN_MAX_FASTPATHS) return;
  // With no switch given, the module-wide table is used. An lcore without a slow path adds
  // nothing, and out is added to rather than overwritten, so a caller can sum over lcores.
  QuillanSlowpath* sp = (sw ? sw->slowpaths : quillanSlowpaths)[fpi];
  if (sp) Quillan_AddTwoPortStats(out, &sp->stats[port & 0x7Fu]);
}

void Quillan_SlowpathClearPortStats(QuillanSwitch* sw, uint32_t fpi, uint32_t port) {
  if (fpi >= QUILLAN_MAX_FASTPATHS) return;
  QuillanSlowpath* sp = (sw ? sw->slowpaths : quillanSlowpaths)[fpi];
  if (sp) std::memset(&sp->stats[port & 0x7Fu], 0, sizeof(QuillanPortStats));
}

// Gives KCP a direct way into the output element. On an error the list is untouched and stays with
// the caller; once the call reaches SlowpathOutput the list has been consumed.
HXK_ReturnStatus Quillan_KCPSlowpathOutput(hxk_PortID portID, hxk_PktList* list) {
  uint32_t swID = 0, slot = 0;
  HXK_ReturnStatus st = Quillan_SwitchPortID2FCID(portID, &swID, &slot);
  if (st != HXK_OK) {
    QLOG("Port: %#x not attched to QUILLAN switch\n", portID);
    return st;
  }
  QuillanSwitch* sw = nullptr;
  if ((st = Quillan_FindByIDAndRefSW(swID, &sw)) != HXK_OK) return st;
  QuillanPort* p = &sw->ports[slot];
  hxk_IOChainHandle h = p->slowpathOutputIOCHdl;
  bool enabled = p->state == PORT_ENABLED;
  // Handle and state are read under the reference, which can go now because SlowpathOutput looks
  // the port up again and takes its own.
  Quillan_SWDeref(sw);
  if (!enabled) return HXK_NOT_READY;
  return SlowpathOutput(h, portID, list, nullptr);
}

}  // namespace ozn::quillan
