// Address tables and lookup entries: adding, removing, the deferred free and
// the flow cache's hold on learned entries.
#include "vswitch_int.h"

// Each round doubles the hash and mixes in one byte. The broadcast address runs through 0xff,
// 0x101, 0x2fd, 0x505, 0xaf5 and 0x1515, and a mask of 0xff then picks bucket 0x15. The first byte
// is shifted by only five bits in all, so the hash stays below 0x2000 and buckets beyond 8192
// would stay empty.
uint32_t VSwitchHashMac(const uint8_t* mac, uint32_t mask) {
  uint32_t h = 0;
  for (int i = 0; i < 6; ++i) h = (h * 2) ^ mac[i];
  return (h & 0xffff) & mask;
}

// Null while the table has no array, as after VSwitchTableRetire. Walkers take that for an empty
// chain; adding an entry then fails with HXK_NO_MEMORY.
VSwitchBucket* VSwitchBucketOf(VSwitchTable* t, const uint8_t* mac) {
  return t->buckets ? &t->buckets[VSwitchHashMac(mac, t->mask)] : nullptr;
}

// Does not look for duplicates; VSwitch_KeyExists is the check for that. An entry without a port
// sits in the bucket only.
HXK_ReturnStatus VSwitch_ListAddEntryWithRA(VSwitchBucket* b, VSwitchPortData* port, const uint8_t* mac, uint32_t kind,
                                            uint8_t source, bool ages, uint16_t vlanID, uint32_t vni,
                                            VSwitchLookupEntry** out, const void* ra) {
  if (b == nullptr) return HXK_NO_MEMORY;
  auto* e = static_cast<VSwitchLookupEntry*>(VSAlloc(sizeof(VSwitchLookupEntry), ra));
  if (e == nullptr) return HXK_NO_MEMORY;
  if (mac) std::memcpy(e->mac, mac, 6);
  e->kind = kind;
  e->source = source;
  e->ageFlags = ages ? 1 : 0;
  e->lastSeen.store(VSNowSeconds(), std::memory_order_relaxed);
  e->vlanID = vlanID;
  e->vni = vni;
  // A MAC entry starts with the table's own reference, to be dropped with VSwitchEntryPut. Other
  // kinds start at 0 and are passed to VSwitch_FreeLookupEntry directly when unlinked.
  e->refCount = kind == VS_ENTRY_MAC ? 1 : 0;
  if (port) {
    e->portID = port->portID;
    e->port = port;
    VSwitchPortListPush(port, e);
  } else {
    e->portID = VS_PORT_ID_NONE;
    e->port = nullptr;
    e->portLink = nullptr;
  }
  // Readers walk without a lock: the entry is whole before it is linked.
  VSwitchLookupEntry* head = b->head.load(std::memory_order_relaxed);
  e->next.store(head, std::memory_order_relaxed);
  // Entries go in at the head, so the tail changes only if the chain was empty.
  if (head == nullptr) b->tail = e;
  b->head.store(e, std::memory_order_release);
  if (out) *out = e;
  return HXK_OK;
}

// Rounds the portset's size up to a power of two so that a mask can select the bucket: 100 ports
// give n = 128, and with a hashExponent of 2 that makes 512 buckets and a mask of 511.
HXK_ReturnStatus VSwitchTableAlloc(hxk_Portset* ps, VSwitchTable* t) {
  uint32_t cap = hxk_PortsetSize(ps), n = 1;
  while (n < cap) n <<= 1;
  uint32_t buckets = n << hashExponent;
  uint64_t bytes = uint64_t(buckets) * sizeof(VSwitchBucket);
  // The spare bucket in front serves VSwitchTableRetire as the node of the deferred free. The
  // table's pointer is therefore one bucket past the start of the block, and whoever frees it must
  // step back by one.
  auto* b = static_cast<VSwitchBucket*>(VS_ALLOC(bytes + sizeof(VSwitchBucket)));
  if (b == nullptr) {
    VS_LOG_AS("VSwitch_InitLookUpTable", 2, "Failed to allocate %d (%d x %d)for VSwitch\n\n", int(bytes),
              int(sizeof(VSwitchBucket)), int(buckets));
    return HXK_NO_RESOURCES;
  }
  // Complete before frames that check the array can find it.
  std::atomic_ref<uint32_t>(t->count).store(buckets, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(t->mask).store(buckets - 1, std::memory_order_relaxed);
  std::atomic_ref<VSwitchBucket*>(t->buckets).store(b + 1, std::memory_order_release);
  return HXK_OK;
}

// Takes away the bucket array only; entries still chained in it are not freed here.
void VSwitchTableRetire(VSwitchTable* t, uint16_t freeCallID) {
  VSwitchBucket* b = t->buckets;
  if (b == nullptr) return;
  // A reader that already holds the old array but sees the new mask of 0 lands in bucket 0, which
  // is still inside that array.
  std::atomic_ref<VSwitchBucket*>(t->buckets).store(nullptr, std::memory_order_release);
  std::atomic_ref<uint32_t>(t->count).store(0, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(t->mask).store(0, std::memory_order_relaxed);
  auto* node = reinterpret_cast<hxk_uint64*>(b - 1);
  if (freeCallID == OZN_RCU_CALL_NONE) {
    // Without a registered call the grace period is waited out here, so this path may block.
    OZN_RCUDomainBarrier();
    VSFree(node);
    return;
  }
  OZN_RCUCallAfterGracePeriod(freeCallID, node);
}

// The array is freed at the end without a grace period, so no frame may still be walking this
// table. The entries themselves do go through the deferred free.
void VSwitchTableDrain(VSwitch* vs, VSwitchTable* t) {
  for (uint32_t i = 0; t->buckets && i < t->count; ++i) {
    VSwitchBucket* b = &t->buckets[i];
    // Taken anew for each bucket, so the guard is not held across the whole table.
    LearnGuard g(vs);
    while (VSwitchLookupEntry* e = b->head.load()) {
      uint32_t owner = e->portID.load();
      if (owner != VS_PORT_ID_NONE) {
        if (VSwitchPortData* port = VSwitch_PortDataSafe(vs, owner)) VSwitchPortListUnlink(port, e);
      }
      if (t == &vs->macTable) VSwitchMacUnlink(vs, b, e);
      else VSwitchUnlink(b, e);
      // A cached flow may still hold a MAC entry, so only the table's reference is dropped.
      if (e->kind == VS_ENTRY_MAC) VSwitchEntryPut(e);
      else VSwitch_FreeLookupEntry(e);
    }
  }
  if (t == &vs->macTable) vs->bcastFrom.store(nullptr, std::memory_order_release);
  if (t->buckets) VSFree(t->buckets - 1);
  *t = {nullptr, 0, 0};
}

HXK_ReturnStatus VSwitch_TableAddEntry(VSwitchTable* t, VSwitchPortData* port, const uint8_t* mac, uint32_t kind,
                                       uint8_t source, bool ages, uint16_t vlanID, uint32_t vni,
                                       VSwitchLookupEntry** out) {
  // Hands on the address of this function's caller, so that the allocation is tied to the code
  // that wanted the entry and not to this wrapper.
  return VSwitch_ListAddEntryWithRA(VSwitchBucketOf(t, mac), port, mac, kind, source, ages, vlanID, vni, out,
                                    __builtin_return_address(0));
}

// The port is not compared: the same MAC, VLAN and VNI on any port counts as existing.
bool VSwitch_KeyExists(VSwitchTable* t, const uint8_t* mac, uint16_t vlanID, uint32_t vni) {
  VSwitchBucket* b = VSwitchBucketOf(t, mac);
  for (VSwitchLookupEntry* e = b ? b->head.load(std::memory_order_acquire) : nullptr; e;
       e = e->next.load(std::memory_order_acquire)) {
    if (std::memcmp(e->mac, mac, 6) == 0 && e->vlanID == vlanID && e->vni == vni) return true;
  }
  return false;
}

// The chain is singly linked, so it is walked to find the predecessor. e->next is left as it was,
// which lets a reader standing on the entry finish its walk. Returns false if the entry is not in
// this bucket.
bool VSwitchUnlink(VSwitchBucket* b, VSwitchLookupEntry* e) {
  VSwitchLookupEntry* prev = nullptr;
  for (VSwitchLookupEntry* cur = b->head.load(std::memory_order_relaxed); cur;
       prev = cur, cur = cur->next.load(std::memory_order_relaxed)) {
    if (cur != e) continue;
    VSwitchLookupEntry* next = e->next.load(std::memory_order_relaxed);
    if (prev) prev->next.store(next, std::memory_order_release);
    else b->head.store(next, std::memory_order_release);
    if (b->tail == e) b->tail = prev;
    return true;
  }
  return false;
}

// bcastFrom must leave the entry before it is freed. The next entry need not be a broadcast one,
// but older broadcast entries still follow it, because additions go in at the head.
bool VSwitchMacUnlink(VSwitch* vs, VSwitchBucket* b, VSwitchLookupEntry* e) {
  // A frame still at `e` walks on through its next entry, as after any unlink.
  if (vs->bcastFrom.load(std::memory_order_relaxed) == e)
    vs->bcastFrom.store(e->next.load(std::memory_order_relaxed), std::memory_order_release);
  return VSwitchUnlink(b, e);
}

// Call it right after an addition, while the new entry is still the head. If the head is not a
// broadcast entry, bcastFrom stays where it is, further down the chain.
void VSwitchMacLinked(VSwitch* vs, VSwitchBucket* b) {
  VSwitchLookupEntry* head = b ? b->head.load(std::memory_order_relaxed) : nullptr;
  if (head && VSIsBroadcast(head->mac)) vs->bcastFrom.store(head, std::memory_order_release);
}

void VSwitchPortListPush(VSwitchPortData* port, VSwitchLookupEntry* e) {
  e->portLink = port->entryList.head;
  if (port->entryList.head == nullptr) port->entryList.tail = e;
  port->entryList.head = e;
}

// Clears portLink, so a caller walking the list must read the next entry first. An entry that is
// not on the list is left alone.
void VSwitchPortListUnlink(VSwitchPortData* port, VSwitchLookupEntry* e) {
  VSwitchLookupEntry* prev = nullptr;
  for (VSwitchLookupEntry* cur = port->entryList.head; cur; prev = cur, cur = cur->portLink) {
    if (cur != e) continue;
    if (prev) prev->portLink = e->portLink;
    else port->entryList.head = e->portLink;
    if (port->entryList.tail == e) port->entryList.tail = prev;
    e->portLink = nullptr;
    return;
  }
}

void VSwitch_FreeLookupEntry(VSwitchLookupEntry* e) { OZN_RCUCallAfterGracePeriod(vswitchLookupEntryRcuCallID, &e->rcu); }

void VSwitchEntryPut(VSwitchLookupEntry* e) {
  // fetch_sub returns the count before the drop, so 1 marks the last holder. With one cached flow
  // the count is 2, falls to 1 when the table lets go, and reaches 0 when the flow's record is
  // cleaned up.
  if (e->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) VSwitch_FreeLookupEntry(e);
}

void VSwitchFreeLookupEntryRCU(hxk_uint64* rcu) {
  auto* e = reinterpret_cast<VSwitchLookupEntry*>(reinterpret_cast<uint8_t*>(rcu) - offsetof(VSwitchLookupEntry, rcu));
  // Group entries begin with the lookup entry and own a source list, which is released only now,
  // when readers are done with it.
  if (e->kind == VS_ENTRY_IGMP || e->kind == VS_ENTRY_MLD) {
    auto* g = reinterpret_cast<VSwitchGroupEntry*>(e);
    McastSrcListFree(g->srcList);
    g->srcList = nullptr;
  }
  VSFree(e);
}

// Picks the counter by e->port, so entries without a port are taken off the team's count. Call it
// once per counted entry.
void VSwitchUncountEntry(VSwitch* vs, VSwitchLookupEntry* e) {
  if (VSwitchPortData* port = e->port.load(std::memory_order_relaxed)) {
    port->macLearnStats.numMACsLearned--;
    port->learnedMacVersion++;
  } else {
    vs->teamNumMACsLearned--;
  }
  vs->numMACsLearned--;
}

// Works only for entries of vs->macTable, as the bucket is derived from that table.
void VSwitchRemoveLearnedEntry(VSwitch* vs, VSwitchLookupEntry* e, bool invalidate) {
  VSwitchPortData* port = e->port.load(std::memory_order_relaxed);
  if (invalidate) {
    if (port) FC_InvalidateFlows(FC_INVAL_PORT_MAC_TABLE, port->portID);
    else FC_InvalidateFlows(FC_INVAL_OVERLAY_NETWORK, reinterpret_cast<uint64_t>(vs->name));
  }
  VSwitchUncountEntry(vs, e);
  if (port) VSwitchPortListUnlink(port, e);
  else e->portLink = nullptr;
  VSwitchMacUnlink(vs, VSwitchBucketOf(&vs->macTable, e->mac), e);
  // Comes last, since this may start the deferred free and the entry must be off both lists by
  // then.
  VSwitchEntryPut(e);
}

HXK_ReturnStatus VSwitch_TableRemoveEntry(hxk_Portset* ps, VSwitch* vs, VSwitchTable* t, uint32_t portID,
                                          const uint8_t* mac, uint8_t source, uint16_t vlanID, uint32_t vni) {
  (void)ps;
  (void)source;
  LearnGuard g(vs, true);
  VSwitchBucket* b = VSwitchBucketOf(t, mac);
  VSwitchLookupEntry* e = b ? b->head.load() : nullptr;
  for (; e; e = e->next.load()) {
    // The port is part of the match, so the same address on another port is passed over.
    if (std::memcmp(e->mac, mac, 6) == 0 && e->vlanID == vlanID && e->vni == vni && e->portID.load() == portID) break;
  }
  if (e == nullptr) return HXK_NOT_FOUND;
  if (e->source.load() == VS_MAC_ADDR_TYPE_STATIC) return HXK_NOT_SUPPORTED;
  VSwitchRemoveLearnedEntry(vs, e, true);
  return HXK_OK;
}

// Kinds are bits, so one call can remove several. Learned MAC entries stay on the port unless
// alsoLearned is set, even when the mask includes their kind.
void VSwitch_ListRemovePort(VSwitch* vs, VSwitchPortData* port, uint32_t kindMask, bool alsoLearned) {
  {
    LearnGuard g(vs);
    VSwitchLookupEntry* e = port->entryList.head;
    while (e) {
      // Read ahead, because unlinking clears portLink.
      VSwitchLookupEntry* next = e->portLink;
      if ((e->kind & kindMask) == 0 ||
          (e->kind == VS_ENTRY_MAC && e->source.load() == VS_MAC_ADDR_TYPE_LEARNED && !alsoLearned)) {
        e = next;
        continue;
      }
      VSwitchBucket* container = nullptr;
      switch (e->kind) {
        case VS_ENTRY_MAC:
        case VS_ENTRY_BCAST:
          // Goes through VSwitchMacUnlink and leaves container null, so that bcastFrom is kept in
          // step and the entry is not unlinked twice.
          if (VSwitchBucket* b = VSwitchBucketOf(&vs->macTable, e->mac)) VSwitchMacUnlink(vs, b, e);
          break;
        case VS_ENTRY_MCAST:
          container = VSwitchBucketOf(&vs->mcastMacTable, e->mac);
          break;
        case VS_ENTRY_LADRF:
          container = &vs->ladrfList;
          break;
        case VS_ENTRY_ALLMULTI:
          container = &vs->allMultiList;
          break;
        case VS_ENTRY_FLOOD:
          container = &vs->floodList;
          break;
        default:
          break;
      }
      if (container) VSwitchUnlink(container, e);
      uint8_t src = e->source.load();
      // Only user-set and learned addresses are taken off the counts; a static one leaves them
      // unchanged.
      if (e->kind == VS_ENTRY_MAC && (src == VS_MAC_ADDR_TYPE_USER || src == VS_MAC_ADDR_TYPE_LEARNED))
        VSwitchUncountEntry(vs, e);
      VSwitchPortListUnlink(port, e);
      if (e->kind == VS_ENTRY_MAC) VSwitchEntryPut(e);
      else VSwitch_FreeLookupEntry(e);
      e = next;
    }
  }
  FC_InvalidateFlows(FC_INVAL_PORT_UNUSED, port->portID);
}

// ownerCount has to be the counter VSwitchUncountEntry will lower later: the port's
// numMACsLearned, or teamNumMACsLearned when port is null. If the addition fails, no count
// changes.
HXK_ReturnStatus VSwitchAddLearnedEntry(VSwitch* vs, VSwitchPortData* port, const uint8_t* mac, uint16_t vlanID,
                                        uint32_t vni, uint32_t* ownerCount, VSwitchLookupEntry** out) {
  HXK_ReturnStatus st = VSwitch_ListAddEntryWithRA(VSwitchBucketOf(&vs->macTable, mac), port, mac, VS_ENTRY_MAC,
                                                   VS_MAC_ADDR_TYPE_LEARNED, true, vlanID, vni, out,
                                                   __builtin_return_address(0));
  if (st != HXK_OK) return st;
  VSwitchMacLinked(vs, VSwitchBucketOf(&vs->macTable, mac));
  (*ownerCount)++;
  vs->numMACsLearned++;
  if (port) port->learnedMacVersion++;
  if (vs->agingWorldID == 0)
    VS_TLOG(2, HXK_OK, "VSwitchAddLearnedEntry", "Aging world does not exist for %s, learned entries may not age out\n",
            vs->name);
  return st;
}

// HXK_OK lets the frame pass although its address is not learned; only the drop policy returns an
// error. Other policy values pass the frame without counting it.
HXK_ReturnStatus VswitchLearningLimitExceeded(hxk_Pkt* pkt, VSPMACLearning* policy, VSPMACLearningStats* stats) {
  switch (policy->macLimitPolicy) {
    case VSPORT_MAC_LEARNING_LIMIT_POLICY_ALLOW:
      stats->noLearningAllowedPkts++;
      FC_FastpathActionDoNotCache(pkt, "MAC Limit Exceeded");
      return HXK_OK;
    case VSPORT_MAC_LEARNING_LIMIT_POLICY_DROP:
      stats->noLearningDroppedPkts++;
      return HXK_LIMIT_EXCEEDED;
    default:
      return HXK_OK;
  }
}

// Action data of a frame's lookup entry: {fcHdl, entry, portset}; the
// cache hands each callback the address of the whole record.
VSwitchLookupEntry* EntryOfAction(const void* actionData) {
  VSwitchLookupEntry* e;
  // Skips the 8 bytes of fcHdl to reach the entry pointer, which may be null. Copying it avoids
  // relying on the record's alignment.
  std::memcpy(&e, static_cast<const uint8_t*>(actionData) + 8, sizeof e);
  return e;
}

// The flow's own reference keeps the entry's memory valid after the table has dropped it;
// VSwitch_FCLookupEntryCleanupCB gives it back.
void VSwitch_FCLookupEntryInitCB(void* actionData) {
  if (VSwitchLookupEntry* e = EntryOfAction(actionData)) e->refCount.fetch_add(1, std::memory_order_acq_rel);
}

HXK_ReturnStatus VSwitch_FCLookupEntryActionCB(FC_FlowEntry*, FC_PktCtx** frameRecord, void* actionData, hxk_uint64,
                                               void*) {
  VSwitchLookupEntry* e = EntryOfAction(actionData);
  if (e == nullptr || frameRecord == nullptr || *frameRecord == nullptr) return HXK_OK;
  const auto* ctx = reinterpret_cast<const VSFCPktCtxHead*>(*frameRecord);
  uint64_t len = ctx->pkt ? hxk_PktFrameLenGet(ctx->pkt) : 0;
  // Frames from the uplink go to the marked counters, others to the unmarked ones. A context
  // without a packet still counts as a frame, with 0 bytes.
  if (ctx->fromUplink) {
    e->markedFrames.fetch_add(1, std::memory_order_relaxed);
    e->markedBytes.fetch_add(len, std::memory_order_relaxed);
  } else {
    e->unmarkedFrames.fetch_add(1, std::memory_order_relaxed);
    e->unmarkedBytes.fetch_add(len, std::memory_order_relaxed);
  }
  // Cached frames refresh the time here, so an entry in use does not look idle.
  e->lastSeen.store(VSNowSeconds(), std::memory_order_relaxed);
  return HXK_OK;
}

void VSwitch_FCLookupEntryCleanupCB(void* actionData) {
  if (VSwitchLookupEntry* e = EntryOfAction(actionData)) VSwitchEntryPut(e);
}
