// Hits leave by their destinations' output chains, one call per
// destination and batch; the output hook turns a slow-path packet's
// attribute into a cached flow.
#include "fc_int.h"

namespace ozn::fc {
namespace {

// FC_DispatchInit sets this and the slab takes it as its object size, so FC_DispatchInit has to
// run before FC_DispatchDataSlabCreate; until then it is 0.
hxk_uint32 gTotalSize = 0;
hxk_Slab& Slab() { return fcCtx.slabDispatch; }

// Serves as the slab's constructor and is also called by hand for heap objects. What lies in front
// of lists is zeroed in one go; the packet lists need hxk_PktListInit instead.
void DispatchInit(void* object, hxk_uint32, void*) {
  auto* d = static_cast<FC_DispatchData*>(object);
  std::memset(d, 0, offsetof(FC_DispatchData, lists));
  for (auto& l : d->lists) hxk_PktListInit(&l);
  for (auto& l : d->quickLists) hxk_PktListInit(&l);
  FC_LOG(4, "Slab Ctor Size :%u bytes\n", gTotalSize);
}

void DispatchDestroy(void* object, hxk_uint32, void*) {
  auto* d = static_cast<FC_DispatchData*>(object);
  for (auto& e : d->entries) e = FC_DispatchEntry{};
}

// Finds the first set bit at or after from, below both limit and the vector's own length. *out is
// written only when a bit is found.
bool NextBit(const FC_DportBV* bv, hxk_uint32 from, hxk_uint32 limit, hxk_uint32* out) {
  hxk_uint32 end = bv->numWords * 32 < limit ? bv->numWords * 32 : limit;
  for (hxk_uint32 i = from; i < end; ++i) {
    if (bv->words[i / 32] == 0) {
      // A word of zeros is skipped whole: i moves to the word's last bit and the loop's ++i to the
      // next word. With bit 37 alone set and from 0, i goes 0, 31, 32 and then bit by bit to 37.
      i |= 31;
      continue;
    }
    if (bv->words[i / 32] & (1u << (i % 32))) {
      *out = i;
      return true;
    }
  }
  return false;
}

bool SameBV(const FC_DportBV* a, const FC_DportBV* b) {
  // The word counts are compared first, so memcmp never reads past the shorter vector.
  return a->numWords == b->numWords && std::memcmp(a->words, b->words, a->numWords * 4) == 0;
}

// Appends pkts to the multi-destination list of the entity's destination set.
void FileMulti(hxk_Portset* ps, FC_DispatchData* d, FC_ActionEntity* a, hxk_PktList* pkts, hxk_uint32* resumed) {
  // Two flows with equal destination sets share a list, since the vectors are compared by content
  // and not by address. The cheap destCount test spares most of the memcmp calls when sets differ
  // in size.
  for (hxk_uint32 i = 0; i < d->pktListCount; ++i) {
    FC_DispatchEntry& e = d->entries[i];
    if (e.destCount == a->destCount && SameBV(e.bv, a->dest.bv)) {
      hxk_PktListAppend(&d->lists[i], pkts);
      return;
    }
  }
  // With 16 sets filed, the flush sends all the lists and puts pktListCount back to 0, so the
  // seventeenth set takes slot 0.
  if (d->pktListCount >= 16) FC_ForwardFastpathPktList(ps, d, resumed);
  hxk_uint32 i = d->pktListCount++;
  // The entry borrows the entity's vector by pointer, so the vector has to stay allocated until
  // this list has been flushed.
  d->entries[i] = FC_DispatchEntry{a->dest.bv, a->destCount, 0};
  hxk_PktListAppend(&d->lists[i], pkts);
}

// Returns the offset just past the L4 header. Without such a header the result is 0, which is fine
// for an ordinary packet but an error for a large TCP or must-checksum packet, as offload work
// depends on that header.
hxk_uint32 L4End(hxk_Pkt* pkt, HXK_ReturnStatus* st) {
  hxk_PktHeaderEntry e{};
  *st = hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L4, 1, &e, nullptr);
  if (*st == HXK_OK) return e.nextOffset;
  if (hxk_PktIsLargeTcpPacket(pkt) || hxk_PktIsMustCsum(pkt)) {
    FC_TERR(HXK_STATUS_FREE, "No L4 Header on an offload packet.\n");
    *st = HXK_STATUS_FREE;
    return 0;
  }
  *st = HXK_OK;
  return 0;
}

}  // namespace

hxk_uint32 FC_DispatchInit() {
  gTotalSize = sizeof(FC_DispatchData);
  return gTotalSize;
}

HXK_ReturnStatus FC_DispatchDataSlabCreate() {
  hxk_SlabCreateProps p{};
  hxk_NameInitialize(&p.name, "fcDispatchDataSlab");
  p.moduleID = fcModID;
  p.heapID = fcHeap;
  p.objSize = gTotalSize;
  p.alignment = 64;
  p.minObjects = 1024;
  p.maxObjects = 5068800;
  p.constructor = DispatchInit;
  p.destructor = DispatchDestroy;
  HXK_ReturnStatus st = hxk_SlabCreate(&p, &Slab());
  if (st != HXK_OK) {
    FC_ERR(st, "Dispatch data  slab creation failed\n");
    return st;
  }
  FC_LOG(2, "DispatchData slab creation succeeded. slabID=%p \n", static_cast<void*>(Slab()));
  return HXK_OK;
}

void FC_DispatchDataSlabDestroy() {
  // With no slab this does nothing, so a second call is harmless. Clearing the handle afterwards
  // also sends a later FC_DispatchTake to the heap.
  if (Slab() == nullptr) return;
  hxk_SlabDestroy(Slab());
  Slab() = nullptr;
  FC_LOG(2, "Dispatch data slab destroy\n");
}

// Tries the slab, then the heap, and returns null when both fail. The result goes back through
// FC_DispatchGive, which tells the two origins apart by fromHeap.
FC_DispatchData* FC_DispatchTake() {
  auto* d = Slab() ? static_cast<FC_DispatchData*>(hxk_SlabAlloc(Slab())) : nullptr;
  if (d != nullptr) return d;
  FC_LOG(2, "Slab alloc failed\n");
  d = static_cast<FC_DispatchData*>(HeapAlloc(sizeof(FC_DispatchData)));
  if (d == nullptr) {
    FC_ERR(HXK_NO_MEMORY, "Fail to allocate dispatchData from heap\n");
    FC_ERR(HXK_NO_MEMORY, "Unable to allocate fcDispatchData\n");
    return nullptr;
  }
  // Heap memory has not been through the slab's constructor, so it is run here. fromHeap is set
  // afterwards because the constructor zeroes the front of the object.
  DispatchInit(d, sizeof *d, nullptr);
  d->fromHeap = 1;
  return d;
}

// Neither path sends packets that are still filed, so both kinds of list have to be flushed before
// the object is given back.
void FC_DispatchGive(FC_DispatchData* d) {
  if (d->fromHeap) {
    DispatchDestroy(d, sizeof *d, nullptr);
    FC_LOG(2, " Freeing from Heap , should nto get here\n");
    HeapFree(d);
    return;
  }
  hxk_SlabFree(Slab(), d);
}

namespace {

// The batch's list for dport; a batch that has lists for as many ports as
// it keeps sends them on first.
hxk_PktList* QuickListOf(FC_DispatchData* d, hxk_uint32 dport, hxk_IOChainHandle input, hxk_uint32* resumed) {
  for (hxk_uint32 i = 0; i < d->quickCount; ++i)
    if (d->quickPort[i] == dport) return &d->quickLists[i];
  // The flush empties all 16 lists and zeroes quickCount, so a seventeenth port starts again at
  // slot 0 with a clean list. It may send packets of other ports in the middle of a batch, which
  // is why input and resumed are passed down to here.
  if (d->quickCount >= 16) FC_ForwardFastPathQuickList(d, input, resumed);
  hxk_uint32 i = d->quickCount++;
  d->quickPort[i] = dport;
  return &d->quickLists[i];
}

}  // namespace

// The result is HXK_OK even if filing forced a flush that failed; the flush has then counted and
// released those packets itself.
HXK_ReturnStatus FC_FileSingle(FC_DispatchData* d, hxk_uint32 dport, hxk_PktList* pkts, hxk_IOChainHandle input,
                               hxk_uint32* resumed) {
  hxk_PktListAppend(QuickListOf(d, dport, input, resumed), pkts);
  return HXK_OK;
}

void FC_FileOne(FC_DispatchData* d, hxk_uint32 dport, hxk_Pkt* pkt, hxk_IOChainHandle input, hxk_uint32* resumed) {
  hxk_PktListAppendPkt(QuickListOf(d, dport, input, resumed), pkt);
}

// Sends the single-destination lists and leaves them empty for reuse. The status is that of the
// last output call, so a failure on an earlier port shows in the counters and not necessarily in
// the result; a port without an output hook does not change it.
HXK_ReturnStatus FC_ForwardFastPathQuickList(FC_DispatchData* d, hxk_IOChainHandle input, hxk_uint32* resumed) {
  HXK_ReturnStatus last = HXK_OK;
  hxk_uint32 total = 0;
  for (hxk_uint32 i = 0; i < d->quickCount; ++i) {
    hxk_PktList* l = &d->quickLists[i];
    hxk_uint32 port = d->quickPort[i];
    // Counted before aggregation, which can merge packets, so the statistics speak of packets as
    // they were filed.
    hxk_uint32 n = hxk_PktListGetCount(l);
    if (hxk_PktListAggregate(l) != HXK_OK) FC_LOG(4, " S/W LRO could fail on few worlds\n");
    FC_PortData* pd = FC_GetPortData(port);
    if (pd == nullptr || pd->outputHook == nullptr) {
      FC_TERR(HXK_NOT_FOUND, "Destination PortData is invalid for port %#x\n", port);
      hxk_PktListReleaseAllPkts(l);
      CountHere(FC_STAT_DROP_INVAL_PORT_DATA, n);
      hxk_PktListInit(l);
      continue;
    }
    // A quick list has one destination, so the fourth argument is 1, as it is for the final send
    // of a multi-destination list.
    last = hxk_PortOutputFrom(port, pd->outputHook, l, 1, 1);
    if (last == HXK_OK) {
      FC_LOG(4, "Resumed %d pkts through port %#x\n", n, port);
      CountHere(FC_STAT_LOOKUP_FP_RESUMED, n);
      total += n;
    } else {
      FC_LOG(4, "Unable to resume traffic from port %#x (%d left) :%s\n", port, hxk_PktListGetCount(l),
             hxk_StatusToString(last));
      CountHere(FC_STAT_LOOKUP_FP_RESUME_FAILED);
      CountHere(FC_STAT_DROP_RESUME_FAIL, hxk_PktListGetCount(l));
      hxk_PktListReleaseAllPkts(l);
    }
    hxk_PktListInit(l);
  }
  // One update for the whole flush. If lists of 3 and 5 packets go out and one of 4 fails, input's
  // statistic and *resumed both grow by 8.
  if (total) hxk_IOChainStatInc(input, 2, total);
  *resumed += total;
  d->quickCount = 0;
  return last;
}

// Sends each filed list to the ports in its vector, then empties the slot. *resumed grows once per
// destination: 4 packets sent to 3 ports add 12.
void FC_ForwardFastpathPktList(hxk_Portset* ps, FC_DispatchData* d, hxk_uint32* resumed) {
  hxk_uint32 maxPorts = 0;
  hxk_PortsetGetMaxTotalPorts(&maxPorts);
  for (hxk_uint32 i = 0; i < d->pktListCount; ++i) {
    hxk_PktList* l = &d->lists[i];
    FC_DispatchEntry& e = d->entries[i];
    hxk_uint32 n = hxk_PktListGetCount(l);
    if (hxk_PktListAggregate(l) != HXK_OK) FC_LOG(4, " S/W LRO could fail on few worlds\n");
    hxk_uint32 sends = 0, bit = 0;
    // The walk ends when destCount sends have been tried or the vector runs out. Ports that are
    // skipped do not count as sends, so the second condition is needed too.
    for (hxk_uint32 from = e.cursor; e.bv && sends < e.destCount && NextBit(e.bv, from, maxPorts, &bit);
         from = bit + 1) {
      hxk_PortID port = 0;
      if (hxk_PortsetGetPortFromIndex(ps, bit, &port) != HXK_OK) {
        FC_TERR(HXK_NOT_FOUND, "Unable to get portID from index %u\n", bit);
        CountHere(FC_STAT_MD_DPORT_INDEX_TO_ID_FAIL);
        continue;
      }
      FC_PortData* pd = FC_GetPortData(port);
      if (pd == nullptr || pd->outputHook == nullptr) {
        FC_LOG(4, "PortData is invalid for port 0x%x\n", port);
        continue;
      }
      // The list must survive until its final destination, so the fourth argument stays 0 before
      // that. With destCount 3 the three calls pass 0, 0 and 1.
      bool lastSend = sends + 1 == e.destCount;
      HXK_ReturnStatus st = hxk_PortOutputFrom(port, pd->outputHook, l, lastSend ? 1 : 0, 1);
      ++sends;
      if (st == HXK_OK) {
        FC_LOG(4, "Resumed %lu pkts through port 0x%x\n", static_cast<unsigned long>(n), port);
        CountHere(FC_STAT_LOOKUP_FP_RESUMED, n);
        *resumed += n;
      } else {
        FC_TERR(st, "Unable to resume traffic from port 0x%x :%s\n", port, hxk_StatusToString(st));
        CountHere(FC_STAT_LOOKUP_FP_RESUME_FAILED);
      }
    }
    // Releases whatever is still on the list. If one of 3 ports was skipped, two sends were made,
    // neither marked as the last, and the packets are still here.
    hxk_PktListReleaseAllPkts(l);
    hxk_PktListInit(l);
    // Drops the borrowed vector pointer, so the slot keeps no reference to a flow that may be
    // freed later.
    e = FC_DispatchEntry{};
  }
  d->pktListCount = 0;
}

// A partial copy has to reach at least to the end of the L4 header: for frameBytes 64 and a header
// ending at 74 the length is 74, for frameBytes 128 it stays 128. *st must be checked before the
// length is used.
hxk_uint32 FC_PartialCopyLen(hxk_Pkt* pkt, hxk_uint32 frameBytes, HXK_ReturnStatus* st) {
  hxk_uint32 l4 = L4End(pkt, st);
  return frameBytes > l4 ? frameBytes : l4;
}

// Runs each action entity of a multi-destination flow on its own packet and files the result by
// destination. Earlier entities work on copies and the last on the received packet, so three
// entities cost two copies unless the last needs its own. *consumed has to be false on entry; it
// turns true once the packet has left the caller's list.
HXK_ReturnStatus FCHandleMultipleDestinationPorts(hxk_Portset* ps, FC_FlowEntry* e, FC_PktCtx* ctx,
                                                  FC_DispatchData* d, hxk_PktListIter* iter, bool* consumed,
                                                  hxk_IOChainHandle input, hxk_uint32* resumed) {
  FC_FlowCache* t = ctx->table;
  FC_ActionEntity* head = &e->actionEntity;
  // The entity inside the flow entry is only the ring's head. With an empty ring the packet stays
  // on the list and *consumed is untouched.
  if (head->next == head) return HXK_OK;
  hxk_Pkt* received = ctx->pkt;
  hxk_uint32 k = 0, count = e->numActionEntities;
  for (FC_ActionEntity* a = head->next; a != head; a = a->next, ++k) {
    bool lastEntity = a->next == head;
    // The round before left ctx->pkt pointing at a copy that has since been filed.
    ctx->pkt = received;
    hxk_Pkt* copy = nullptr;
    HXK_ReturnStatus st = HXK_OK;
    hxk_uint32 headroom = hxk_PktGetHeadroomLen(received);
    // A copy gets the larger of the packet's present headroom and what the entity asks for: 32
    // present and 50 asked gives 50.
    if (headroom < a->replData.headroomLen) headroom = a->replData.headroomLen;
    if (!lastEntity) {
      if (a->replData.replReq == FC_REPL_REQ_NONE) {
        st = hxk_PktClone(received, &copy);
      } else {
        // Run for full duplicates too, although they ignore n: its status rejects an offload
        // packet that has no L4 header.
        hxk_uint32 n = FC_PartialCopyLen(received, a->replData.frameBytes, &st);
        if (st == HXK_OK)
          st = a->replData.replReq == FC_REPL_REQ_PARTIAL_COPY
                   ? hxk_PktPartialCopyWithHeadroom(received, n, headroom, &copy)
                   : hxk_PktDupLenWithHeadroomAndTailroom(received, 0, headroom, 0, &copy);
      }
      if (st != HXK_OK) {
        FC_TERR(st, "Unable to replicate pkt (%d,%d) for action handling\n", a->replData.replReq, k);
        FC_TERR(st, "Unable to replicate the original pkt for action entity handling\n");
        Count(t, FC_STAT_MD_REPL_PKT_FAIL);
        // Copies already filed for earlier entities still go out; the received packet is dropped
        // and the remaining entities get nothing.
        goto dropReceived;
      }
      ctx->pkt = copy;
    } else {
      // The last entity can use the received packet in place unless it wants a full duplicate, or
      // wants a partial copy and the packet has a read-only descriptor, too few mapped bytes or
      // too little headroom.
      bool need = a->replData.replReq == FC_REPL_REQ_DUPLICATE ||
                  (a->replData.replReq == FC_REPL_REQ_PARTIAL_COPY &&
                   (!hxk_PktIsBufDescWritable(received) || hxk_PktFrameMappedLenGet(received) < a->replData.frameBytes ||
                    hxk_PktGetHeadroomLen(received) < a->replData.headroomLen));
      if (need) {
        hxk_uint32 n = FC_PartialCopyLen(received, a->replData.frameBytes, &st);
        if (st == HXK_OK)
          st = a->replData.replReq == FC_REPL_REQ_PARTIAL_COPY
                   ? hxk_PktPartialCopyWithHeadroom(received, n, headroom, &copy)
                   : hxk_PktDupLenWithHeadroomAndTailroom(received, 0, headroom, 0, &copy);
        if (st != HXK_OK) {
          FC_TERR(st, "Unable to replicate pkt (%d,%d) for action handling\n", a->replData.replReq, k);
          FC_TERR(st, "Unable to replicate the original pkt for last action entity handling\n");
          Count(t, FC_STAT_MD_REPL_PKT_FAIL);
          goto dropReceived;
        }
        // The list owns the copy now; the received packet is released.
        hxk_PktListIterReplace(iter, copy);
        received = copy;
        // Cleared because the list owns it now; otherwise the error path below would release it
        // and dropReceived would release it again.
        copy = nullptr;
        ctx->pkt = received;
      }
    }
    {
      hxk_PktList generated;
      hxk_PktListInit(&generated);
      st = FC_FastPathActionsHandle(ctx, e, a, &generated, true);
      // Three things need releasing here: the generated packets, this entity's copy if there is
      // one, and, at dropReceived, the received packet.
      if (st != HXK_OK) {
        Count(t, FC_STAT_MD_ACTION_HANDLE_ERR);
        hxk_PktListReleaseAllPkts(&generated);
        if (copy) hxk_PktRelease(copy);
        goto dropReceived;
      }
      hxk_PktList work;
      hxk_PktListInit(&work);
      // The packet leaves the caller's list only after its actions have succeeded. From here work
      // owns it, so the failures below release work and return instead of going to dropReceived.
      if (lastEntity) {
        hxk_Pkt* out = nullptr;
        hxk_PktListIterRemovePkt(iter, &out);
        *consumed = true;
        hxk_PktListAppendPkt(&work, out);
      } else {
        hxk_PktListAppendPkt(&work, copy);
      }
      if (!hxk_PktListIsEmpty(&generated)) FC_LOG(4, "Action Generated %u pkts\n", hxk_PktListGetCount(&generated));
      // Packets the actions generated follow the entity's own packet to the same destinations.
      hxk_PktListAppend(&work, &generated);
      // A single destination is resolved to its port ID and joins that port's quick list, together
      // with packets filed there by single-destination flows.
      if (a->destCount == 1) {
        hxk_uint32 bit = 0;
        hxk_uint32 maxPorts = 0;
        hxk_PortsetGetMaxTotalPorts(&maxPorts);
        hxk_PortID port = 0;
        if (!NextBit(a->dest.bv, 0, maxPorts, &bit)) {
          FC_TERR(HXK_NOT_FOUND, "Unable to find the dport bit set: 0x%x\n", ctx->key->portID);
          Count(t, FC_STAT_MD_BV_GET_NEXT_SET_BIT_FAIL);
          hxk_PktListReleaseAllPkts(&work);
          return HXK_NOT_FOUND;
        }
        if (hxk_PortsetGetPortFromIndex(ps, bit, &port) != HXK_OK) {
          FC_TERR(HXK_NOT_FOUND, "Unable to find the dport ID for 0x%x. Dropping original pkt\n", ctx->key->portID);
          Count(t, FC_STAT_MD_PS_GET_PORT_FROM_INDEX_FAIL);
          hxk_PktListReleaseAllPkts(&work);
          return HXK_NOT_FOUND;
        }
        FC_FileSingle(d, port, &work, input, resumed);
      } else {
        FileMulti(ps, d, a, &work, resumed);
      }
    }
    (void)count;
  }
  return HXK_OK;
dropReceived:
  // If the last entity had the packet replaced, what is removed and released here is the
  // replacement.
  if (!*consumed) {
    hxk_Pkt* gone = nullptr;
    hxk_PktListIterRemovePkt(iter, &gone);
    hxk_PktRelease(gone);
    *consumed = true;
  }
  return HXK_FAILURE;
}

// Looks for packets that carry a flow attribute and caches their flows. It neither removes packets
// nor reports failure, so a flow that cannot be cached does not hold up its packet.
HXK_ReturnStatus FC_FastPathOutput(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void*) {
  if (!fcCtx.enabled.load(std::memory_order_acquire)) return HXK_OK;
  hxk_RCUCookie rcu = RCUEnter();
  // Tested again inside the RCU section, since the cache may have been disabled between the first
  // test and RCUEnter.
  if (!fcCtx.enabled.load(std::memory_order_acquire)) {
    RCUExit(rcu);
    return HXK_OK;
  }
  FC_FlowCache* t = nullptr;
  void* slot = nullptr;
  hxk_PktListIter it;
  for (hxk_PktListIterStartInline(list, &it); !hxk_PktListIterIsAtEndInline(&it); hxk_PktListIterMoveInline(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPktInline(&it);
    FC_FlowEntryAttr* attr = FC_AttrOf(pkt);
    if (attr == nullptr) continue;
    // The output port becomes known only here, so its action is added to the attribute before the
    // flow is built from it.
    if (FC_AddFastPathAction(pkt, FC_ACTION_DST_PORT, nullptr, 0, nullptr) != HXK_OK) {
      FC_ERR(HXK_FAILURE, "DstPort FC_FastPathActionAdd failed\n");
      continue;
    }
    if (attr->key.portID == port) continue;
    // A multi-port packet goes on even when it must not be cached: FC_FlowCheckAndInsert then
    // marks the whole flow as slow path. Skipping it would leave a flow that lacks this
    // destination.
    if ((attr->actionEntity.actionsBitMap & (1u << FC_ACTION_DO_NOT_CACHE)) &&
        !(attr->flags & FC_FE_ATTR_FLAGS_MULTI_PORT))
      continue;
    // The table is taken when the first packet needs it, so a batch without attributes never
    // acquires it. Without a table the rest of the batch could not be cached either.
    if (t == nullptr && (t = FC_AcquirePCPUTable(&slot)) == nullptr) break;
    FC_FlowEntry* e = nullptr;
    FC_FlowCheckAndInsert(t, pkt, attr, &e, port);
  }
  if (t) FC_ReleasePCPUTable(t, slot);
  RCUExit(rcu);
  return HXK_OK;
}

}  // namespace ozn::fc
