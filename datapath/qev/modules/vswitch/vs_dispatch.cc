// Frame dispatch: per frame source checks, learning, lookups and the uplink
// decision, frames filed per destination set, then output to the local ports
// and to teaming.
#include "ozn_wire_eth.h"
#include "vswitch_int.h"

namespace {

constexpr uint16_t kEthMacControl = 0x8808, kEthExempt = 0x8922;

// The block of one dispatch: from the per-CPU slab, else the heap. A block
// whose bit vectors could not be made is never used.
bool Constructed(const VSwitchDispatchData* d) {
  for (const auto& s : d->slots)
    if (s.bits == nullptr) return false;
  return true;
}

VSwitchDispatchData* VSwitchDispatchDataGet() {
  if (auto* d = static_cast<VSwitchDispatchData*>(hxk_SlabAlloc(vswitchDispatchDataSlab))) {
    if (Constructed(d)) return d;
    hxk_SlabFree(vswitchDispatchDataSlab, d);
  }
  auto* d = static_cast<VSwitchDispatchData*>(VS_ALLOC(dispatchDataTotalSize));
  if (d != nullptr) {
    VSwitchDispatchDataInit(d, static_cast<uint32_t>(dispatchDataTotalSize), nullptr);
    d->heapAllocated = 1;
    if (Constructed(d)) return d;
    VSwitchPortsBitmapCleanup(d);
    VSFree(d);
  }
  VS_LOG_AS("VSwitchDispatchDataGet", 2, "Fail to allocate dispatchData from heap\n");
  return nullptr;
}

void VSwitchDispatchDataPut(VSwitchDispatchData* d) {
  if (d->heapAllocated) {
    VSwitchPortsBitmapCleanup(d);
    VSFree(d);
  } else {
    hxk_SlabFree(vswitchDispatchDataSlab, d);
  }
}

// The count of set bits is known: the search stops at the last of them
// rather than running on to the end of the vector.
void ClearSet(VSwitchPortsBitmap* set) {
  uint32_t i = 0;
  for (uint32_t left = VSSetBitCount(set); left != 0 && hxk_BitVectorNextBit(set->bits, i, HXK_TRUE, &i); --left) {
    hxk_BitVectorClear(set->bits, i);
    ++i;
  }
  set->count = 0;
  set->held = 0;
}

// Of the same size, and every member of a is one of b.
bool SetsEqual(const VSwitchPortsBitmap* a, const VSwitchPortsBitmap* b) {
  if (a->count != b->count) return false;
  if (a->held != 0 && !VSSetHas(b, a->held - 1)) return false;
  uint32_t i = 0;
  for (uint32_t left = VSSetBitCount(a); left != 0; --left, ++i) {
    if (!hxk_BitVectorNextBit(a->bits, i, HXK_TRUE, &i) || !VSSetHas(b, i)) return false;
  }
  return true;
}

constexpr uint32_t kListedPorts = 64;

// The set bits of a set, in rising order: its count of them.
uint32_t ListBits(const VSwitchPortsBitmap* set, uint32_t* out) {
  uint32_t n = 0;
  const uint32_t bits = VSSetBitCount(set);
  for (uint32_t i = 0; n < bits && hxk_BitVectorNextBit(set->bits, i, HXK_TRUE, &i); ++i) out[n++] = i;
  return n;
}

// Equal to the set whose n set bits are listed: the same count, all of its
// members (those bits and its held source) members of the slot.
bool HoldsAll(const VSwitchPortsBitmap* slot, const VSwitchPortsBitmap* set, const uint32_t* listed, uint32_t n) {
  if (slot->count != set->count) return false;
  if (set->held != 0 && !VSSetHas(slot, set->held - 1)) return false;
  for (uint32_t k = 0; k < n; ++k)
    if (!VSSetHas(slot, listed[k])) return false;
  return true;
}

void ClearListed(VSwitchPortsBitmap* set, const uint32_t* listed, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) hxk_BitVectorClear(set->bits, listed[k]);
  set->count = 0;
  set->held = 0;
}

bool HasOutputChain(hxk_PortID port) {
  uint32_t info = 0;
  return hxk_PortIOChainInfoGet(port, HXK_IOCHAIN_OUTPUT, 1, &info) != HXK_OK || info != 0;
}

bool MirrorRuleLetsThrough(hxk_PortID port, hxk_PktList* list) {
  if (Mirror_PortInputOutputAllow(port)) return true;
  hxk_Pkt* first = hxk_PktListGetFirstPkt(list);
  return first != nullptr && Mirror_PktIsMirrored(first);
}

void Serve(hxk_PortID port, hxk_PktList* list, uint32_t flag) {
  if (!MirrorRuleLetsThrough(port, list)) return;
  if (hxk_PktCapIsEnabled()) hxk_PktCapPktlist(list, HXK_PKTCAP_POINT_OUTPUT, "VSwitchPortOutput", port);
  hxk_PortOutput(port, list, flag);
}

void ReleaseWithCapture(hxk_PktList* list, const char* where, uint64_t reason) {
  if (hxk_PktListGetCount(list) != 0 && hxk_PktCapIsEnabled())
    hxk_PktCapPktlist(list, HXK_PKTCAP_POINT_DROP, where, reason);
}

void AddAction17(hxk_Pkt* pkt, VSwitchLookupEntry* e, hxk_Portset* ps) {
  uint8_t data[24];
  std::memcpy(data, &fcHdl, 8);
  std::memcpy(data + 8, &e, 8);
  std::memcpy(data + 16, &ps, 8);
  FC_AddFastPathAction(pkt, FC_ACTION_VSWITCH_LOOKUP_ENTRY_UPDATE, data, 24, nullptr);
}

void CountUnmarked(VSwitchLookupEntry* e, uint32_t len) {
  e->unmarkedFrames.fetch_add(1, std::memory_order_relaxed);
  e->unmarkedBytes.fetch_add(len, std::memory_order_relaxed);
}

void AddPortToSet(VSwitchPortsBitmap* set, VSwitchPortData* port) {
  if (!hxk_BitVectorTest(set->bits, port->portIndex)) {
    hxk_BitVectorSet(set->bits, port->portIndex);
    set->count++;
  }
}

// 2 broadcast, 1 multicast, 0 unicast.
uint32_t DestinationType(const uint8_t* dst) {
  if (VSIsBroadcast(dst)) return 2;
  return OZN_EthIsGroupAddr(dst) ? 1 : 0;
}

uint16_t EtherType(hxk_Pkt* pkt, const uint8_t* hdr) {
  hxk_PktHeaderEntry e{};
  if (hxk_PktFrameMappedLenGet(pkt) >= OZN_ETH_HLEN) return OZN_HdrAt<OZN_EthHdr>(hdr)->type.Get();
  if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L2, 1, &e, nullptr) == HXK_OK &&
      (e.type & 0xff00) == (HXK_PKT_HDR_ETH & 0xff00))
    return OZN_HdrAt<OZN_EthHdr>(hdr)->type.Get();
  return 0;
}

// The snooping look at IGMP and MLD control frames from a port.
enum class Snoop { kNone, kReport, kQuery, kRouter };
Snoop SnoopKind(hxk_Pkt* pkt) {
  hxk_PktHeaderEntry e{};
  if (hxk_PktHeaderEncapL3Find(pkt, &e, nullptr) == HXK_OK) return Snoop::kNone;
  if (hxk_PktHeaderFind(pkt, 2, HXK_PKT_HDR_CLASS_L4, 1, &e, nullptr) != HXK_OK) return Snoop::kNone;
  uint8_t type;
  if (hxk_PktCopyBytesOut(&type, 1, e.offset, pkt) != HXK_OK) return Snoop::kNone;
  if (e.type == HXK_PKT_HDR_IGMP) {
    switch (type) {
      case 18: case 22: case 23: case 34: return Snoop::kReport;
      case 17: return Snoop::kQuery;
      case 48: case 49: case 50: return Snoop::kRouter;
      default: return Snoop::kNone;
    }
  }
  if (e.type == HXK_PKT_HDR_ICMPV6) {
    switch (type) {
      case 131: case 132: case 143: return Snoop::kReport;
      case 130: return Snoop::kQuery;
      case 151: case 152: case 153: return Snoop::kRouter;
      default: return Snoop::kNone;
    }
  }
  return Snoop::kNone;
}

// Mirror copies for logical mirroring arrive from the tunnel with the mark
// naming the port they are for: they go straight to that port, whatever
// their own destination says. Other frames stay for the normal dispatch.
void VSwitchMirrorDispatchToPorts(hxk_Portset* ps, VSwitch* vs, hxk_PktList* frames, VSwitchPortData* src,
                                  hxk_PortID srcPortID, hxk_PktList* release, VSwitchDispatchData* d) {
  hxk_PktList keep;
  hxk_PktListInit(&keep);
  while (hxk_Pkt* pkt = hxk_PktListPopFirstPkt(frames)) {
    hxk_uint64 mark = 0;
    uint8_t b[8];
    VSwitchLookupEntry* e = nullptr;
    if (ozn_PktGetGeneveHeader(pkt, &mark) == HXK_OK) {
      std::memcpy(b, &mark, 8);
      if (b[0] == 130) {
        VSwitchLookupCtx ctx{};
        ctx.packet = pkt;
        VSwitchInitLookupCtx(vs, src->flags.load(std::memory_order_relaxed), b + 1, &ctx);
        e = VSwitchLookup(vs, b + 1, 0, 0, true, nullptr, &ctx);
      }
    }
    VSwitchPortData* to = e ? e->port.load(std::memory_order_relaxed) : nullptr;
    if (e == nullptr || (to == nullptr && e->portID.load(std::memory_order_relaxed) != VS_PORT_ID_NONE)) {
      hxk_PktListAppendPkt(&keep, pkt);
      continue;
    }
    FC_FastpathActionDoNotCache(pkt, "mirroring configured");
    VSwitchPortInputStatsUpdate(src, VSwitchGetPktEthType(pkt), 1, hxk_PktFrameLenGet(pkt));
    if (to == nullptr) {
      hxk_PktListAppendPkt(release, pkt);
      continue;
    }
    if (d->nCoalesced >= 16) VSwitchForwardLeafPorts(ps, srcPortID, d, release);
    VSwitchPortsBitmap* set = &d->slots[d->nCoalesced];
    AddPortToSet(set, to);
    hxk_PktList one;
    hxk_PktListInit(&one);
    hxk_PktListAppendPkt(&one, pkt);
    VSwitchQuickMapMergeOrCommitBitmap(ps, srcPortID, d, set, &one, release);
  }
  hxk_PktListAppend(frames, &keep);
}

}  // namespace

hxk_PktList* VSDispatchSetList(VSwitchDispatchData* d, uint32_t i) {
  return reinterpret_cast<hxk_PktList*>(reinterpret_cast<uint8_t*>(d) + dispatchDataCoalescedPktListBaseOffset +
                                        i * sizeof(hxk_PktList));
}

hxk_PktList* VSDispatchQuickList(VSwitchDispatchData* d, uint32_t i) {
  return reinterpret_cast<hxk_PktList*>(reinterpret_cast<uint8_t*>(d) + dispatchDataCoalescedQuickPktListBaseOffset +
                                        i * sizeof(hxk_PktList));
}

void VSwitchDispatchDataInit(void* block, uint32_t size, void* arg) {
  (void)size;
  (void)arg;
  auto* d = static_cast<VSwitchDispatchData*>(block);
  std::memset(block, 0, 304);
  for (uint32_t i = 0; i < 16; ++i) {
    hxk_PktListInit(VSDispatchSetList(d, i));
    d->slots[i].bits = hxk_BitVectorAlloc(vswitchHeap, vswitchMaxActivePorts);
    if (d->slots[i].bits == nullptr) {
      VSwitchPortsBitmapCleanup(d);
      break;
    }
  }
  for (uint32_t i = 0; i < 16; ++i) hxk_PktListInit(VSDispatchQuickList(d, i));
}

void VSwitchPortsBitmapCleanup(VSwitchDispatchData* d) {
  for (auto& s : d->slots) {
    if (s.bits) hxk_BitVectorFree(vswitchHeap, s.bits);
    s.bits = nullptr;
  }
}

void VSwitchDispatchDataDestroy(void* block, uint32_t size, void* arg) {
  (void)size;
  (void)arg;
  VSwitchPortsBitmapCleanup(static_cast<VSwitchDispatchData*>(block));
}

void VSwitchQuickMapMergeOrCommitBitmap(hxk_Portset* ps, uint32_t src, VSwitchDispatchData* d,
                                        VSwitchPortsBitmap* set, hxk_PktList* frames, hxk_PktList* release) {
  if (set->count == 1) {
    uint32_t idx = 0;
    if (set->held != 0) {
      idx = set->held - 1;
    } else {
      hxk_BitVectorNextBit(set->bits, 0, HXK_TRUE, &idx);
      hxk_BitVectorClear(set->bits, idx);
    }
    set->count = 0;
    set->held = 0;
    uint16_t key = static_cast<uint16_t>(idx * 2 + 1);
    for (uint32_t j = 0; j < d->nQuick; ++j) {
      if (d->quick[j] == key) {
        hxk_PktListAppend(VSDispatchQuickList(d, j), frames);
        return;
      }
    }
    if (d->nQuick == 16) VSwitchForwardLeafPortsQuick(ps, src, d, release);
    d->quick[d->nQuick] = key;
    hxk_PktListAppend(VSDispatchQuickList(d, d->nQuick), frames);
    d->nQuick++;
    return;
  }
  uint32_t scratch = static_cast<uint32_t>(set - d->slots);
  // A set of up to kListedPorts ports is read once: the slots are matched
  // against its indexes and it is cleared through them.
  uint32_t listed[kListedPorts];
  const uint32_t n = set->count <= kListedPorts ? ListBits(set, listed) : 0;
  for (uint32_t j = 0; j < d->nCoalesced; ++j) {
    if (j == scratch) continue;
    if (n != 0 ? HoldsAll(&d->slots[j], set, listed, n) : SetsEqual(set, &d->slots[j])) {
      if (n != 0) ClearListed(set, listed, n);
      else ClearSet(set);
      hxk_PktListAppend(VSDispatchSetList(d, j), frames);
      return;
    }
  }
  hxk_PktListAppend(VSDispatchSetList(d, scratch), frames);
  d->nCoalesced = scratch + 1;
}

void VSwitchForwardLeafPorts(hxk_Portset* ps, uint32_t src, VSwitchDispatchData* d, hxk_PktList* release) {
  for (uint32_t j = 0; j < d->nCoalesced; ++j) {
    VSwitchPortsBitmap* set = &d->slots[j];
    hxk_PktList* list = VSDispatchSetList(d, j);
    // A port without an output chain is served one step late, so that when
    // none with a chain follows, the last of them takes the frames
    // themselves instead of copies; the order of the outputs is unchanged.
    hxk_PortID held = 0, plain = 0;
    auto visit = [&](uint32_t at) {
      hxk_PortID port;
      if (hxk_PortsetGetPortFromIndex(ps, at, &port) != HXK_OK) return;
      if (!HasOutputChain(port)) {
        if (port == src) return;
        if (plain) Serve(plain, list, 0);
        plain = port;
        return;
      }
      if (plain) Serve(plain, list, 0);
      plain = 0;
      if (held && held != src) Serve(held, list, 0);
      held = port;
    };
    // The held source is visited in its place among the bits, as its bit
    // would have been.
    bool sourceVisited = set->held == 0;
    uint32_t i = 0;
    for (uint32_t left = VSSetBitCount(set); left != 0 && hxk_BitVectorNextBit(set->bits, i, HXK_TRUE, &i); --left) {
      if (!sourceVisited && set->held - 1 < i) {
        visit(set->held - 1);
        sourceVisited = true;
      }
      visit(i++);
    }
    if (!sourceVisited) visit(set->held - 1);
    if (held && held != src) {
      if (plain) Serve(plain, list, 0);
      Serve(held, list, 1);
    } else if (plain) {
      Serve(plain, list, 1);
    }
    hxk_PktListAppend(release, list);
    hxk_PktListInit(list);
    ClearSet(set);
  }
  d->nCoalesced = 0;
}

void VSwitchForwardLeafPortsQuick(hxk_Portset* ps, uint32_t src, VSwitchDispatchData* d, hxk_PktList* release) {
  for (uint32_t j = 0; j < d->nQuick; ++j) {
    hxk_PktList* list = VSDispatchQuickList(d, j);
    hxk_PortID port;
    if (hxk_PortsetGetPortFromIndex(ps, d->quick[j] / 2, &port) == HXK_OK && port != src) Serve(port, list, 1);
    hxk_PktListAppend(release, list);
    hxk_PktListInit(list);
    d->quick[j] = 0;
  }
  d->nQuick = 0;
}

uint32_t VSwitchGetPktEthType(hxk_Pkt* pkt) {
  uint8_t buf[OZN_ETH_HLEN];
  const uint8_t* h = nullptr;
  if (hxk_PktFrameMappedLenGet(pkt) >= OZN_ETH_HLEN) {
    h = hxk_PktFrameMappedPointerGet(pkt);
  } else {
    hxk_PktHeaderEntry e{};
    if (hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L2, 1, &e, nullptr) != HXK_OK ||
        (e.type & 0xff00) != (HXK_PKT_HDR_ETH & 0xff00))
      return 3;
    uint32_t len = e.nextOffset > e.offset ? e.nextOffset - e.offset : 0;
    if (len < OZN_ETH_ALEN ||
        ozn_PktFrameDataGet(pkt, e.offset, len < OZN_ETH_HLEN ? len : OZN_ETH_HLEN, &h, buf, sizeof buf) != HXK_OK)
      return 3;
  }
  return DestinationType(h);
}

void VSwitchPortInputStatsUpdate(VSwitchPortData* port, uint32_t type, uint64_t frames, uint64_t bytes) {
  switch (type) {
    case 0:
      port->ucastFrames.fetch_add(frames, std::memory_order_relaxed);
      port->ucastBytes.fetch_add(bytes, std::memory_order_relaxed);
      break;
    case 1:
      port->mcastFrames.fetch_add(frames, std::memory_order_relaxed);
      port->mcastBytes.fetch_add(bytes, std::memory_order_relaxed);
      break;
    case 2:
      port->bcastFrames.fetch_add(frames, std::memory_order_relaxed);
      port->bcastBytes.fetch_add(bytes, std::memory_order_relaxed);
      break;
    default:
      port->droppedFrames.fetch_add(1, std::memory_order_relaxed);
      break;
  }
}

namespace {

// The lists a batch's frames are filed on, apart from the batch's record
// so that the record, which no call outside sees, stays in registers.
struct DispatchLists {
  hxk_PktList toUplinks, uplinkCopies, release, filing, igmpCopies, mldCopies;
};

// One batch of a source port as the phases of its dispatch share it: the
// source, its lists and the run being counted.
struct DispatchBatch {
  hxk_Portset* ps;
  VSwitch* vs;
  VSwitchPortData* src;
  hxk_PortID srcPortID;
  // The source's record as the port table gives it (null for the management
  // port, whose record the switch keeps).
  VSwitchPortData* srcRecord;
  VSwitchDispatchData* d;
  uint32_t srcFlags;
  bool srcIsUplink, overlay, learnOn;
  uint32_t rpfCheck;
  DispatchLists& l;
  // A run of unicast frames to one MAC and VLAN shares its first frame's
  // destination set and is counted once.
  bool inRun = false, runAlsoUplink = false;
  uint8_t runMac[6] = {};
  uint16_t runVlan = 0;
  uint64_t runFrames = 0, runBytes = 0;
  // The source's input counters by destination type, added to the port
  // once for the batch rather than with two locked adds per frame.
  uint64_t typeFrames[4] = {}, typeBytes[4] = {};
  // The broadcast address's bucket, hashed at the batch's first broadcast.
  bool bcastBucketKnown = false;
  VSwitchBucket* bcastBucket = nullptr;

  void Count(uint32_t type, uint64_t frames, uint64_t bytes) {
    const uint32_t k = type < 3 ? type : 3;
    typeFrames[k] += frames;
    typeBytes[k] += bytes;
  }
  void FlushCounts() {
    for (uint32_t k = 0; k < 3; ++k)
      if (typeFrames[k] != 0) VSwitchPortInputStatsUpdate(src, k, typeFrames[k], typeBytes[k]);
    // Each frame of no known type counts one drop.
    if (typeFrames[3] != 0) src->droppedFrames.fetch_add(typeFrames[3], std::memory_order_relaxed);
  }
  void CloseRun() {
    Count(0, runFrames, runBytes);
    VSwitchPortsBitmap* set = &d->slots[d->nCoalesced];
    if (set->count) VSwitchQuickMapMergeOrCommitBitmap(ps, srcPortID, d, set, &l.filing, &l.release);
    inRun = false;
  }
  void Drop(hxk_Pkt* pkt) {
    src->droppedFrames.fetch_add(1, std::memory_order_relaxed);
    hxk_PktListAppendPkt(&l.release, pkt);
  }
};

// What a frame is switched by.
struct DispatchFrame {
  hxk_Pkt* pkt;
  const uint8_t* hdr;
  const uint8_t* dst;
  const uint8_t* srcMac;
  uint32_t len;
  uint16_t vlan;
  uint32_t vni;
  uint32_t type;
};

// The frame's core flags, as ozn_PktFlagGet gives them, read in place.
uint32_t CoreFlags(hxk_Pkt* pkt) {
  ozn_PktCoreBlock* c = nullptr;
  return ozn_PktCoreBlockGet(pkt, 0, &c) == HXK_OK ? c->flags : 0;
}

// The source's checks of a frame that starts no run: its forwarding policy,
// learning, the switch's own announcement and the reverse path. False when
// the frame was taken.
bool SourceAdmits(DispatchBatch& b, const DispatchFrame& f, VSwitchLookupEntry** srcEntry) {
  hxk_Pkt* pkt = f.pkt;
  if (!b.srcIsUplink && !VSwitch_FwdPolicyCheckVID(b.vs, b.src, pkt, f.vlan, false)) {
    b.Drop(pkt);
    return false;
  }
  if (b.learnOn && VSIsUnicast(f.srcMac) &&
      VSwitchSourceLearn(b.vs, pkt, b.srcIsUplink ? nullptr : b.src, b.srcPortID, f.srcMac, f.vlan, f.vni,
                         srcEntry) != HXK_OK) {
    hxk_PktListAppendPkt(&b.l.release, pkt);
    return false;
  }
  // The switch's own announcement goes to the physical network only.
  if (f.type == 2 && !b.srcIsUplink && (CoreFlags(pkt) & OZN_PKT_FLAG_RARP)) {
    b.Count(2, 1, f.len);
    hxk_PktListAppendPkt(&b.l.toUplinks, pkt);
    return false;
  }
  // Reverse path: a frame of a local address coming back from outside.
  if (b.srcIsUplink && VSIsUnicast(f.srcMac) && b.rpfCheck && EtherType(pkt, f.hdr) != kEthExempt) {
    bool check = (b.srcFlags & VSP_LEARNING) ? f.vni == 0 : (f.type == 1 || f.type == 2);
    if (check) {
      VSwitchLookupCtx sctx{};
      VSwitchInitLookupCtx(b.vs, b.srcFlags, f.srcMac, &sctx);
      VSwitchLookupEntry* m = VSwitchLookup(b.vs, f.srcMac, f.vlan, f.vni, false, nullptr, &sctx);
      if (m && (!(b.srcFlags & VSP_LEARNING) || m->portID.load(std::memory_order_relaxed) != VS_PORT_ID_NONE)) {
        b.Drop(pkt);
        return false;
      }
    }
  }
  return true;
}

// The destination look-up of a frame, as VSwitchInitLookupCtx starts it. A
// broadcast's bucket is the same for the whole batch: it is hashed once.
void InitLookup(DispatchBatch& b, const DispatchFrame& f, VSwitchLookupCtx* ctx) {
  if (!VSIsBroadcast(f.dst)) {
    VSwitchInitLookupCtx(b.vs, b.srcFlags, f.dst, ctx);
    return;
  }
  if (!b.bcastBucketKnown) {
    b.bcastBucket = VSwitchBucketOf(&b.vs->macTable, f.dst);
    b.bcastBucketKnown = true;
  }
  ctx->routerOnly = 0;
  ctx->kind = VS_CTX_BROADCAST;
  ctx->bucket = b.bcastBucket;
  ctx->cursor = ctx->bucket ? b.vs->bcastFrom.load(std::memory_order_acquire) : nullptr;
}

// Snooping: reports go to router ports only; queries and router discovery
// make the source a router port. Copies go to the snooping world's queues.
void SnoopCopies(DispatchBatch& b, const DispatchFrame& f, VSwitchLookupCtx* ctx) {
  hxk_Pkt* pkt = f.pkt;
  if (!b.srcIsUplink && (ctx->kind & (VS_CTX_MCAST | VS_CTX_IGMP | VS_CTX_MLD))) {
    Snoop k = SnoopKind(pkt);
    bool copy = false;
    if (k == Snoop::kReport) {
      ctx->routerOnly = 1;
      copy = b.srcFlags & VSP_SNOOPING;
    } else if ((k == Snoop::kQuery || k == Snoop::kRouter) && b.srcPortID != b.vs->mgmtPortID.load()) {
      b.src->flags.fetch_or(VSP_MCAST_ROUTER, std::memory_order_relaxed);
      copy = k == Snoop::kQuery && (b.srcFlags & VSP_SNOOPING);
    }
    hxk_Pkt* dup = nullptr;
    if (copy && hxk_PktDup(pkt, &dup) == HXK_OK)
      hxk_PktListAppendPkt(Eth_IsPktIPV4(pkt) ? &b.l.igmpCopies : &b.l.mldCopies, dup);
  } else if (b.srcIsUplink && ctx->kind == VS_CTX_MCAST && (b.srcFlags & VSP_SNOOPING)) {
    static const uint8_t kAllHosts4[6] = {0x01, 0x00, 0x5e, 0, 0, 1}, kAllHosts6[6] = {0x33, 0x33, 0, 0, 0, 1};
    if ((std::memcmp(f.dst, kAllHosts4, 6) == 0 || std::memcmp(f.dst, kAllHosts6, 6) == 0) &&
        VSwitchSnoopForIGMPQuery(pkt)) {
      hxk_Pkt* dup = nullptr;
      if (hxk_PktDup(pkt, &dup) == HXK_OK)
        hxk_PktListAppendPkt(Eth_IsPktIPV4(pkt) ? &b.l.igmpCopies : &b.l.mldCopies, dup);
    }
  }
}

// Ports that take every multicast frame (the list's ports that pass).
void AddPortsOfList(DispatchBatch& b, hxk_Pkt* pkt, VSwitchLookupEntry* head, const VSwitchLookupCtx& ctx,
                    VSwitchPortsBitmap* set, const uint8_t* ladrfDst) {
  for (VSwitchLookupEntry* e = head; e; e = e->next.load(std::memory_order_acquire)) {
    VSwitchPortData* p = e->port.load(std::memory_order_relaxed);
    if (p == nullptr) continue;
    if (ladrfDst && (!(p->ethFRP.flags & HXK_ETH_FILTER_USE_LADRF) || !VSwitch_MulticastHashFilter(&p->ethFRP, ladrfDst)))
      continue;
    if (!VSwitch_FwdPolicyCheck(b.vs, p, pkt, true)) continue;
    if (ctx.routerOnly && !(p->flags.load(std::memory_order_relaxed) & VSP_MCAST_ROUTER)) continue;
    AddPortToSet(set, p);
  }
}

// The destination set of a frame that starts no run. False when the frame
// was dropped (MAC control to a group).
bool LookUpDestinations(DispatchBatch& b, const DispatchFrame& f, VSwitchLookupCtx* ctx, VSwitchPortsBitmap* set,
                        bool* entryFound) {
  hxk_Pkt* pkt = f.pkt;
  if (ctx->kind == VS_CTX_UNICAST || ctx->kind == VS_CTX_BROADCAST) {
    uint32_t passed = 0;
    while (VSwitchLookupEntry* e = VSwitchLookup(b.vs, f.dst, f.vlan, f.vni, true, set, ctx)) {
      *entryFound = true;
      passed++;
      if (b.srcIsUplink && (b.srcFlags & VSP_LEARNING)) {
        AddAction17(pkt, e, b.ps);
        e->markedFrames.fetch_add(1, std::memory_order_relaxed);
        e->markedBytes.fetch_add(f.len, std::memory_order_relaxed);
      }
    }
    if (passed > 1) FC_MarkFlowForMultipleDests(pkt, static_cast<uint16_t>(passed));
    return true;
  }
  if (ctx->kind == VS_CTX_MCAST) {
    if (EtherType(pkt, f.hdr) == kEthMacControl) {
      b.Drop(pkt);
      return false;
    }
    while (VSwitchLookup(b.vs, f.dst, f.vlan, f.vni, true, set, ctx)) {
    }
    AddPortsOfList(b, pkt, b.vs->ladrfList.head.load(std::memory_order_acquire), *ctx, set, f.dst);
  } else if (ctx->kind == VS_CTX_IGMP) {
    while (VSwitchIGMPLookup(b.vs, set, ctx)) {
    }
  } else {
    while (VSwitchMLDLookup(b.vs, set, ctx)) {
    }
  }
  AddPortsOfList(b, pkt, b.vs->allMultiList.head.load(std::memory_order_acquire), *ctx, set, nullptr);
  FC_MarkFlowForMultipleDests(pkt, static_cast<uint16_t>(set->count));
  return true;
}

// Unknown unicast: to the flood ports, and then to the uplinks too; true
// when a VM's frame also goes to the uplinks.
bool FloodUnknown(DispatchBatch& b, hxk_Pkt* pkt, VSwitchPortsBitmap* set) {
  if (b.vs->floodList.head.load(std::memory_order_acquire)) {
    FC_AddFastPathAction(pkt, FC_ACTION_SLOWPATH, nullptr, 0, nullptr);
    for (VSwitchLookupEntry* e = b.vs->floodList.head.load(std::memory_order_acquire); e;
         e = e->next.load(std::memory_order_acquire)) {
      VSwitchPortData* p = e->port.load(std::memory_order_relaxed);
      if (p && VSwitch_FwdPolicyCheck(b.vs, p, pkt, true)) AddPortToSet(set, p);
    }
  }
  return !b.srcIsUplink && set->count != 0;
}

// Frames that must stay off the uplinks.
bool StaysOffUplinks(const DispatchBatch& b, hxk_Pkt* pkt, const VSwitchLookupCtx& ctx) {
  bool noUplink = false;
  uint64_t team = 0;
  // The team mark is a slot of the core block, read here without the call.
  if (ozn_PktSlotGetInline(pkt, teamPktAttrHandle, &team) == HXK_OK && (team & 2)) noUplink = true;
  if (ctx.routerOnly) {
    uint32_t pf = 0;
    hxk_PortFlagsGet(b.srcPortID, &pf);
    if ((pf & HXK_PORT_FLAG_TUNNEL) && !(pf & HXK_PORT_FLAG_SERVICE)) noUplink = true;
  }
  return noUplink;
}

// Where the frame goes: the uplinks alone, filed for its set (and copied
// to the uplinks), or released.
void Decide(DispatchBatch& b, const DispatchFrame& f, const VSwitchPortsBitmap* set, const VSwitchLookupCtx& ctx,
            VSwitchLookupEntry* srcEntry, bool alsoUplink, bool noUplink) {
  hxk_Pkt* pkt = f.pkt;
  if (set->count == 0) {
    if (!b.srcIsUplink && !noUplink) {
      if (srcEntry) {
        CountUnmarked(srcEntry, f.len);
        AddAction17(pkt, srcEntry, b.ps);
      }
      hxk_PktListAppendPkt(&b.l.toUplinks, pkt);
    } else {
      hxk_PktListAppendPkt(&b.l.release, pkt);
    }
    return;
  }
  bool copy = !noUplink &&
              (alsoUplink || (!b.srcIsUplink && ctx.kind != VS_CTX_UNICAST) || (b.srcFlags & VSP_TX_UPLINK));
  if (copy) {
    if (srcEntry) AddAction17(pkt, srcEntry, b.ps);
    hxk_Pkt* clone = nullptr;
    if (hxk_PktClone(pkt, &clone) != HXK_OK) {
      b.src->cloneFailures.fetch_add(1, std::memory_order_relaxed);
    } else {
      if (srcEntry) CountUnmarked(srcEntry, f.len);
      hxk_PktListAppendPkt(&b.l.uplinkCopies, clone);
    }
  }
  hxk_PktListAppendPkt(&b.l.filing, pkt);
}

// One frame of the batch, `last` when no frame follows it.
void DispatchOne(DispatchBatch& b, hxk_Pkt* pkt, bool last) {
  uint8_t hbuf[OZN_ETH_HLEN];
  const uint8_t* hdr = nullptr;
  const uint32_t len = hxk_PktFrameLenGet(pkt);
  // A frame shorter than its two addresses and type is stepped past: there
  // is nothing to switch by.
  if (ozn_PktFrameDataGet(pkt, 0, OZN_ETH_HLEN, &hdr, hbuf, sizeof hbuf) != HXK_OK) {
    if (b.inRun) b.CloseRun();
    b.Drop(pkt);
    return;
  }
  const auto* eth = OZN_HdrAt<OZN_EthHdr>(hdr);
  // Read in place, the header is the one the type is told by.
  const uint32_t type = hdr != hbuf ? DestinationType(eth->dst) : VSwitchGetPktEthType(pkt);
  const DispatchFrame f{pkt, hdr, eth->dst, eth->src, len, hxk_PktVlanIDGet(pkt), hxk_PktVNIGet(pkt), type};
  const bool runEligible = !b.overlay && f.type == 0 && !(b.srcFlags & VSP_LEARNING);
  VSwitchDispatchData* d = b.d;
  bool noUplink = false, alsoUplink = false;
  VSwitchLookupEntry* srcEntry = nullptr;
  VSwitchLookupCtx ctx{};
  VSwitchPortsBitmap* set = nullptr;

  const bool continuing = b.inRun && std::memcmp(f.dst, b.runMac, 6) == 0 && f.vlan == b.runVlan;
  if (continuing) {
    b.runFrames++;
    b.runBytes += len;
    alsoUplink = b.runAlsoUplink;
    set = &d->slots[d->nCoalesced];
    ctx.kind = VS_CTX_UNICAST;
  } else {
    if (b.inRun) b.CloseRun();
    if (!SourceAdmits(b, f, &srcEntry)) return;
    if (d->nCoalesced >= 16) VSwitchForwardLeafPorts(b.ps, b.srcPortID, d, &b.l.release);
    set = &d->slots[d->nCoalesced];
    ctx.packet = pkt;
    ctx.heldPort = b.srcRecord;
    ctx.heldPortID = b.srcPortID;
    InitLookup(b, f, &ctx);
    SnoopCopies(b, f, &ctx);
    bool entryFound = false;
    if (!LookUpDestinations(b, f, &ctx, set, &entryFound)) return;
    if (ctx.kind == VS_CTX_UNICAST && !entryFound && set->count == 0) alsoUplink = FloodUnknown(b, pkt, set);
  }
  noUplink = StaysOffUplinks(b, pkt, ctx);
  Decide(b, f, set, ctx, srcEntry, alsoUplink, noUplink);

  // Runs and filing.
  if (continuing) return;
  if (runEligible && !last) {
    b.inRun = true;
    std::memcpy(b.runMac, f.dst, 6);
    b.runVlan = f.vlan;
    b.runFrames = 1;
    b.runBytes = len;
    b.runAlsoUplink = alsoUplink;
    return;
  }
  b.Count(f.type, 1, len);
  if (set->count) VSwitchQuickMapMergeOrCommitBitmap(b.ps, b.srcPortID, d, set, &b.l.filing, &b.l.release);
}

// After the batch: the local ports' output, teaming's for a VM's frames, the
// snooping world's copies, and what is left released.
void Deliver(DispatchBatch& b) {
  VSwitch* vs = b.vs;
  VSwitchForwardLeafPortsQuick(b.ps, b.srcPortID, b.d, &b.l.release);
  VSwitchForwardLeafPorts(b.ps, b.srcPortID, b.d, &b.l.release);
  if (!b.srcIsUplink) {
    for (hxk_PktList* l : {&b.l.toUplinks, &b.l.uplinkCopies}) {
      if (hxk_PktListIsEmpty(l)) continue;
      hxk_PktListFlagSet(l, 1);
      TeamVS_Output(b.src, l);
    }
  }
  if (!hxk_PktListIsEmpty(&b.l.igmpCopies) || !hxk_PktListIsEmpty(&b.l.mldCopies)) {
    if (VSLockValid(vs->mcastLock)) {
      hxk_SpinlockLockIgnoreDeathPending(vs->mcastLock);
      hxk_PktListAppend(&vs->igmpSnoopQueue, &b.l.igmpCopies);
      hxk_PktListAppend(&vs->mldSnoopQueue, &b.l.mldCopies);
      hxk_SpinlockUnlock(vs->mcastLock);
      if (vs->snoopWorldID) hxk_WorldForceWakeup(vs->snoopWorldID);
    }
    hxk_PktListAppend(&b.l.release, &b.l.igmpCopies);
    hxk_PktListAppend(&b.l.release, &b.l.mldCopies);
  }
  for (hxk_PktList* l : {&b.l.toUplinks, &b.l.uplinkCopies}) {
    if (hxk_PktListIsEmpty(l)) continue;
    b.src->droppedFrames.fetch_add(1, std::memory_order_relaxed);
    ReleaseWithCapture(l, "VSwitchPortDispatch", VS_CAP_TEAM_DROP);
    hxk_PktListAppend(&b.l.release, l);
  }
  hxk_PktListReleaseAllPkts(&b.l.release);
  hxk_PktListReleaseAllPkts(&b.l.filing);
}

}  // namespace

HXK_ReturnStatus VSwitchPortDispatch(hxk_Portset* ps, hxk_PktList* frames, hxk_PortID srcPortID) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  VSwitchPortData* const srcRecord = VSPort(srcPortID);
  VSwitchPortData* src = srcRecord;
  if (src == nullptr && vs != nullptr && srcPortID != 0 && srcPortID == vs->mgmtPortID.load()) src = vs->mgmtPortData;
  if (vs == nullptr || src == nullptr) {
    // Not a port of this switch (it is going away): nothing to switch for.
    hxk_PktListReleaseAllPkts(frames);
    return HXK_OK;
  }
  hxk_RCUDomain rcu = OZN_RCUGetDomainHandle();
  hxk_RCUCookie cookie;
  hxk_RCUDomainEnter(rcu, &cookie);
  VSwitchDispatchData* d = VSwitchDispatchDataGet();
  if (d == nullptr) {
    VS_LOG(2, "can't get dispatchData structure of vswitch %s\n", vs->name);
    hxk_PktListReleaseAllPkts(frames);
    hxk_RCUDomainExit(rcu, cookie);
    return HXK_OK;
  }
  const bool capture = hxk_PktCapIsEnabled();
  if (capture) hxk_PktCapPktlist(frames, HXK_PKTCAP_POINT_DISPATCH, "VSwitchPortDispatch", srcPortID);
  hxk_Bool installed = HXK_FALSE;
  hxk_PortsetIsOverlayInstalled(ps, &installed);
  const uint32_t srcFlags = src->flags.load(std::memory_order_relaxed);
  const bool srcIsUplink = (srcFlags & VSP_UPLINK) != 0;
  DispatchLists lists;
  for (hxk_PktList* l : {&lists.toUplinks, &lists.uplinkCopies, &lists.release, &lists.filing, &lists.igmpCopies,
                         &lists.mldCopies})
    hxk_PktListInit(l);
  DispatchBatch b{ps, vs, src, srcPortID, srcRecord, d, srcFlags, srcIsUplink,
                  installed || vs->fwdPolicyCB.load(std::memory_order_acquire) != nullptr, false, 0, lists};
  if (srcIsUplink && (srcFlags & VSP_MIRROR_RX_DISPATCHER))
    VSwitchMirrorDispatchToPorts(ps, vs, frames, src, srcPortID, &b.l.release, d);
  if (Mirror_WantsInput(vs, src)) Mirror_DispatchFromPort(ps, vs, src, frames, 0);
  b.learnOn = srcIsUplink ? (src->macLearnPolicy.learning || (srcFlags & VSP_LEARNING))
                          : src->macLearnPolicy.learning != 0;
  b.rpfCheck = VSRuntimeOption(nullptr, VS_RT_OPT_REVERSE_PATH_FWD_CHECK);

  while (hxk_Pkt* pkt = hxk_PktListPopFirstPkt(frames)) DispatchOne(b, pkt, hxk_PktListIsEmpty(frames));
  if (b.inRun) b.CloseRun();
  b.FlushCounts();

  Deliver(b);
  VSwitchDispatchDataPut(d);
  hxk_RCUDomainExit(rcu, cookie);
  return HXK_OK;
}
