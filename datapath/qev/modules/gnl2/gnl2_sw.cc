// The logical switch table of a network: its block, locks and entry pool.
#include <cstring>

#include "gnl2_arpnd.h"
#include "gnl2_int.h"

namespace {

constexpr uint32_t kUnitBytes = 4096;

// Grows the pool by one unit and pushes its entries on the free list, so the last entry of the
// unit is handed out first. Units go back only in FreeSwitch; entries released in between stay in
// the pool. After SwInit, callers hold bridgeLock for writing.
HXK_ReturnStatus AddUnit(GNL2_Switch* sw) {
  if (sw->unitCount >= GNL2_SW_MAX_UNITS) return HXK_NO_MEMORY;
  auto* unit = static_cast<GNL2_BridgeEntry*>(GNL2_Align(kUnitBytes));
  if (unit == nullptr) return HXK_NO_MEMORY;
  static_assert(sizeof(GNL2_BridgeEntry) * GNL2_SW_ENTRIES_PER_UNIT <= kUnitBytes);
  sw->units[sw->unitCount++] = unit;
  for (uint32_t i = 0; i < GNL2_SW_ENTRIES_PER_UNIT; ++i) {
    unit[i].next = sw->freeHead;
    // On an empty list the first entry pushed stays at the end, so it becomes the tail.
    if (sw->freeHead == nullptr) sw->freeTail = &unit[i];
    sw->freeHead = &unit[i];
  }
  sw->freeCount += GNL2_SW_ENTRIES_PER_UNIT;
  return HXK_OK;
}

// Also the error path of GNL2_SwInit, so it can meet a switch whose locks, tables or first unit
// were not made yet. The tables go before the locks, and the block that holds them all goes last.
void FreeSwitch(GNL2_Switch* sw) {
  GNL2_ArpNdDestroy(sw);
  for (uint32_t i = 0; i < sw->unitCount; ++i) GNL2_Free(sw->units[i]);
  GNL2_DestroyLock(&sw->ndLock);
  GNL2_DestroyLock(&sw->arpLock);
  GNL2_DestroyLock(&sw->bridgeLock);
  GNL2_Free(sw);
}

}  // namespace

namespace {

// XOR of the last three bytes, 0 to 255. A MAC ending in 12:34:56 (hex) gives 0x12 ^ 0x34 ^ 0x56 =
// 0x70, bucket 112.
uint32_t Bucket(const uint8_t* mac) { return mac[3] ^ mac[4] ^ mac[5]; }
bool SameMAC(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 6) == 0; }
// Stands for "no next hop known": Take puts it in a new entry, and the dump shows it for an
// unresolved one.
const uint8_t kAllOnes[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Flows cached from an older state of the table would go on using it, so changes are followed by
// this call. A network already detached has no instance to name.
void Invalidate(GNL2_Network* network, uint32_t kind) {
  const char* name = network->instance ? network->instance->psName : "";
  FC_InvalidateFlows(kind, reinterpret_cast<hxk_uint64>(name));
}

// The caller holds bridgeLock, for reading or writing, and must keep it as long as it uses the
// entry.
GNL2_BridgeEntry* Find(GNL2_Switch* sw, const uint8_t* mac) {
  for (GNL2_BridgeEntry* e = sw->buckets[Bucket(mac)].head; e != nullptr; e = e->next)
    if (SameMAC(e->mac, mac)) return e;
  return nullptr;
}

// Hands out a blank entry, counted in inUse but in no bucket. The caller holds the write lock and
// must set the MAC before Link, which hashes it, or give the entry back with Release. The
// configured limit is tested before the pool, so a full table never grows it.
HXK_ReturnStatus Take(GNL2_Switch* sw, GNL2_BridgeEntry** out) {
  if (sw->inUse >= sw->macLimit) return HXK_LIMIT_EXCEEDED;
  if (sw->freeHead == nullptr) {
    if (sw->unitCount >= GNL2_SW_MAX_UNITS) return HXK_LIMIT_EXCEEDED;
    HXK_ReturnStatus st = AddUnit(sw);
    if (st != HXK_OK) {
      GNL2_ERR(st, "Failed to allocate a new mapping pool unit");
      return st;
    }
  }
  GNL2_BridgeEntry* e = sw->freeHead;
  sw->freeHead = e->next;
  if (sw->freeHead == nullptr) sw->freeTail = nullptr;
  --sw->freeCount;
  e->next = nullptr;
  e->flags = 0;
  std::memcpy(e->nextHopMac, kAllOnes, 6);
  e->vtepIP = 0xffffffffu;
  ++sw->inUse;
  *out = e;
  return HXK_OK;
}

// The MAC must be in place and not yet in the table: nothing here looks for duplicates.
void Link(GNL2_Switch* sw, GNL2_BridgeEntry* e) {
  auto& b = sw->buckets[Bucket(e->mac)];
  e->next = b.head;
  b.head = e;
  if (b.tail == nullptr) b.tail = e;
}

// The entry must be out of its bucket by now, as its `next` is reused for the free list.
void Release(GNL2_Switch* sw, GNL2_BridgeEntry* e) {
  e->next = sw->freeHead;
  sw->freeHead = e;
  if (sw->freeTail == nullptr) sw->freeTail = e;
  ++sw->freeCount;
  --sw->inUse;
}

// Unlinks `e` (after `prev`, or the head) and frees it.
void Unlink(GNL2_Switch* sw, GNL2_BridgeEntry* prev, GNL2_BridgeEntry* e) {
  auto& b = sw->buckets[Bucket(e->mac)];
  if (prev == nullptr) b.head = e->next;
  else prev->next = e->next;
  if (b.tail == e) b.tail = prev;
  Release(sw, e);
}

// Removes every entry `drop` chooses, each logged and invalidated.
template <class Drop>
void RemoveIf(GNL2_Network* network, Drop drop) {
  // The caller holds bridgeLock for writing. `drop` runs once per entry and may change the ones it
  // keeps; the ageing sweep and the VTEP update rely on that.
  GNL2_Switch* sw = network->sw;
  for (auto& b : sw->buckets) {
    GNL2_BridgeEntry* prev = nullptr;
    for (GNL2_BridgeEntry* e = b.head; e != nullptr;) {
      // Read before the entry is dropped: Unlink turns e->next into a free list link, and the walk
      // would wander off into the pool.
      GNL2_BridgeEntry* next = e->next;
      if (drop(e)) {
        Unlink(sw, prev, e);
        Invalidate(network, FC_INVAL_OVERLAY_LOOKUP);
      } else {
        // Only a kept entry becomes the predecessor; after a removal the old one still stands
        // before the next entry.
        prev = e;
      }
      e = next;
    }
  }
}

bool IsRouterVMAC(GNL2_Instance* instance, const uint8_t* mac) {
  if (instance == nullptr) return false;
  // The list is replaced through its pointer while readers run; the acquire load makes its
  // contents visible along with the pointer.
  const GNL2_SkipLearnMacs* list = __atomic_load_n(&instance->skipLearn, __ATOMIC_ACQUIRE);
  if (list == nullptr) return false;
  for (uint8_t i = 0; i < list->count && i < 8; ++i)
    if (SameMAC(list->macs[i], mac)) return true;
  return false;
}

bool OtherSubnet(const GNL2_Hxknic* hxknic, uint32_t ip) { return (hxknic->netmask & (ip ^ hxknic->ip)) != 0; }

// The sweep period in timer ticks: an aging time under 3 s still sweeps
// every second rather than never.
uint32_t SweepPeriod(uint32_t agingUs) {
  // An unrefreshed entry takes three sweeps to go, hence a third of the aging time. 300 s is
  // 300000000 us and gives 100 ticks; 2 s gives 0, raised to 1.
  uint32_t p = agingUs / 3000000u;
  return p == 0 ? 1 : p;
}

}  // namespace

// Records that `mac` lives behind the tunnel endpoint `ip`. A known, unchanged entry is only
// marked fresh under the read lock; anything else takes the write lock and updates or creates it.
// Without an hxknic there is no receiving endpoint, and a new entry is made only if `create` asks
// for it.
HXK_ReturnStatus GNL2_SwLearn(GNL2_Network* network, GNL2_Hxknic* hxknic, const uint8_t* mac, const uint8_t* outerMac,
                              uint32_t ip, bool create, bool gateway, GNL2_LearnCache* cache) {
  // Cleared first, so that every early return leaves no flag from an earlier call.
  if (cache) cache->flags = 0;
  GNL2_Switch* sw = network->sw;
  bool cpGateway = hxknic == nullptr && gateway;
  if (!cpGateway && (!GNL2_IsUnicastMAC(outerMac) || GNL2_IsMulticastIP(ip))) {
    GNL2_ERR(HXK_BAD_PARAM, "Outer Header {" GNL2_MACFMT " : " GNL2_IPFMT "} not unicast",
             GNL2_MACARG(outerMac), GNL2_IPARG(ip));
    return HXK_BAD_PARAM;
  }
  if (!GNL2_IsUnicastMAC(mac)) {
    GNL2_LOG(3, "Inner MAC {" GNL2_MACFMT "} not unicast", GNL2_MACARG(mac));
    return HXK_BAD_PARAM;
  }
  // A MAC on the skip list is counted and reported as success, but gets no entry.
  if (IsRouterVMAC(network->instance, mac)) {
    ++network->stats.routerMacSkip;
    return HXK_OK;
  }
  // The outer source MAC belongs to the endpoint itself only within our subnet. Across subnets it
  // is the last router's, so it must not be stored as the next hop.
  bool recordOuter = true;
  if (hxknic != nullptr) {
    if (!GNL2_IsUsableIP(hxknic->ip)) {
      GNL2_ERR(HXK_NOT_READY, "GNL2 IP not allocated; source[" GNL2_IPFMT "] regarded in differentsubnet",
               GNL2_IPARG(ip));
      recordOuter = false;
    } else if (OtherSubnet(hxknic, ip)) {
      ++network->stats.learnedAcrossSubnets;
      recordOuter = false;
    }
  }
  if (!cpGateway) {
    hxk_SpinlockReadLock(GNL2_L(sw->bridgeLock));
    GNL2_BridgeEntry* e = Find(sw, mac);
    // All of these must match for a mere refresh; a changed endpoint or gateway role needs the
    // full update below.
    if (e && (e->flags & GNL2_BTE_RESOLVED) && ((e->flags & GNL2_BTE_GATEWAY) != 0) == gateway && e->vtepIP == ip) {
      bool moved = recordOuter && !SameMAC(e->nextHopMac, outerMac);
      if (!moved) {
        // Atomic because other holders of the read lock may set flags in the same byte; a plain OR
        // could lose theirs.
        __atomic_or_fetch(&e->flags, GNL2_BTE_FRESH, __ATOMIC_RELAXED);
        hxk_SpinlockReadUnlock(GNL2_L(sw->bridgeLock));
        ++network->stats.refreshed;
        return HXK_OK;
      }
      // Other readers translate through this MAC: change it under the
      // write lock so that none reads half of it.
      hxk_SpinlockReadUnlock(GNL2_L(sw->bridgeLock));
      hxk_SpinlockWriteLock(GNL2_L(sw->bridgeLock));
      // The entry may have been removed or changed between the two locks, so it is looked up and
      // tested again. If it no longer fits, the full update below takes over.
      e = Find(sw, mac);
      if (e && (e->flags & GNL2_BTE_RESOLVED) && ((e->flags & GNL2_BTE_GATEWAY) != 0) == gateway &&
          e->vtepIP == ip) {
        GNL2_ALWAYS("MAC change of outer IP[]" GNL2_IPFMT ", current: {" GNL2_MACFMT "}", GNL2_IPARG(ip),
                    GNL2_MACARG(outerMac));
        std::memcpy(e->nextHopMac, outerMac, 6);
        e->flags |= GNL2_BTE_FRESH;
        hxk_SpinlockWriteUnlock(GNL2_L(sw->bridgeLock));
        Invalidate(network, FC_INVAL_OVERLAY_MAC_ON_TUNNEL);
        ++network->stats.refreshed;
        return HXK_OK;
      }
      hxk_SpinlockWriteUnlock(GNL2_L(sw->bridgeLock));
    } else {
      hxk_SpinlockReadUnlock(GNL2_L(sw->bridgeLock));
    }
  }
  hxk_SpinlockWriteLock(GNL2_L(sw->bridgeLock));
  GNL2_BridgeEntry* e = Find(sw, mac);
  if (e != nullptr) {
    GNL2_LOG(5, "{" GNL2_MACFMT "} updated", GNL2_MACARG(mac));
    Invalidate(network, FC_INVAL_OVERLAY_MAC_ON_TUNNEL);
  } else {
    // Nothing to update and no leave to create: the news concerns a MAC this network has not used,
    // which is no error.
    if (hxknic == nullptr && !create) {
      hxk_SpinlockWriteUnlock(GNL2_L(sw->bridgeLock));
      return HXK_OK;
    }
    HXK_ReturnStatus st = Take(sw, &e);
    if (st != HXK_OK) {
      hxk_SpinlockWriteUnlock(GNL2_L(sw->bridgeLock));
      GNL2_TERR(st, "Acquire BTE failed");
      ++network->stats.learnFail;
      return st;
    }
    std::memcpy(e->mac, mac, 6);
    Link(sw, e);
    GNL2_LOG(5, "{" GNL2_MACFMT "} learnt", GNL2_MACARG(mac));
  }
  // OR keeps the other flags, so an entry set to refresh itself stays so. A placeholder made by a
  // query becomes usable here.
  e->flags |= GNL2_BTE_RESOLVED | GNL2_BTE_FRESH;
  e->vtepIP = ip;
  if (recordOuter) std::memcpy(e->nextHopMac, outerMac, 6);
  if (gateway) {
    e->flags |= GNL2_BTE_GATEWAY;
    if (cache && !GNL2_isInVg(network, ip)) cache->flags |= 0x2;
  } else {
    e->flags &= static_cast<uint8_t>(~GNL2_BTE_GATEWAY);
  }
  hxk_SpinlockWriteUnlock(GNL2_L(sw->bridgeLock));
  ++network->stats.learned;
  return HXK_OK;
}

// Finds the outer destination for a frame to `mac`. record->kind starts at 1, becomes 0 once an
// outer MAC is set and 2 for a group address. An unknown MAC is asked for through the control
// plane and the call returns HXK_NOT_FOUND without waiting for the answer.
HXK_ReturnStatus GNL2_SwLookupTranslate(GNL2_Network* network, GNL2_Hxknic* hxknic, hxk_Pkt* pkt,
                                        const uint8_t* mac, GNL2_VTEPXlate* record) {
  record->kind = 1;
  record->flags = 0;
  if (!GNL2_IsUnicastMAC(mac)) {
    ++network->stats.bcastMcast;
    record->kind = 2;
    return HXK_NOT_FOUND;
  }
  GNL2_Switch* sw = network->sw;
  uint32_t ip = 0;
  uint8_t nextHop[6];
  hxk_SpinlockReadLock(GNL2_L(sw->bridgeLock));
  GNL2_BridgeEntry* e = Find(sw, mac);
  HXK_ReturnStatus st = HXK_OK;
  if (e != nullptr) {
    // Readers set it side by side.
    uint8_t flags = __atomic_or_fetch(&e->flags, GNL2_BTE_HIT, __ATOMIC_RELAXED);
    // A placeholder still waiting for its answer: not found, but no second query either, since the
    // entry exists.
    if (!(flags & GNL2_BTE_RESOLVED)) {
      st = HXK_NOT_FOUND;
    } else if (flags & GNL2_BTE_GATEWAY) {
      // Called with the read lock held, because it works on the entry itself.
      st = GNL2_VgSwLookupTranslate(network, e, &ip, nextHop, record);
    } else {
      ip = e->vtepIP;
      std::memcpy(nextHop, e->nextHopMac, 6);
    }
  }
  hxk_SpinlockReadUnlock(GNL2_L(sw->bridgeLock));
  // Without the lock the entry may already be reused, so from here `e` is only compared with null;
  // the results are in `ip` and `nextHop`.
  if (e != nullptr) {
    if (st != HXK_OK) return st;
    if (GNL2_DETAILED()) ++network->stats.xlateHits;
    record->dstIP = ip;
    // An endpoint in another subnet is reached through the gateway, so the outer frame carries the
    // gateway's MAC whatever next hop the entry holds.
    if (hxknic != nullptr && OtherSubnet(hxknic, ip)) {
      if (!GNL2_GetDefaultGWMAC(record->outerDstMac)) {
        GNL2_TERR(HXK_NOT_READY, "Gateway MAC not set");
        ++hxknic->stats.noNextHop;
        return HXK_NOT_READY;
      }
      ++network->stats.routed;
      record->kind = 0;
      return HXK_OK;
    }
    if (GNL2_IsUnicastMAC(nextHop)) {
      std::memcpy(record->outerDstMac, nextHop, 6);
      record->kind = 0;
      return HXK_OK;
    }
    const uint8_t* group = GNL2_IPBytes(network->mcastIP);
    if (network->mcastIP != 0 && (group[0] | group[1] | group[2]) != 0) {
      std::memcpy(record->outerDstMac, network->mcastMAC, 6);
      record->kind = 0;
      return HXK_OK;
    }
    if (network->mcastIP != 0) {
      if (GNL2_DETAILED()) ++network->stats.unknownDst;
      return HXK_NOT_FOUND;
    }
    GNL2_TERR(HXK_NOT_READY, "Multicast IP not set, no mcast MAC to use");
    return HXK_NOT_READY;
  }
  ++network->stats.unknownDst;
  GNL2_LOG(5, "Unknown destination " GNL2_MACFMT, GNL2_MACARG(mac));
  if (GNL2_CPIsOutOfSync()) return HXK_NOT_FOUND;
  uint32_t portID = pkt ? hxk_PktSrcPortIDGet(pkt) : 0;
  GNL2_Port* port = GNL2_GetPortFromNetworkByPortID(network, portID);
  uint64_t svc = 0;
  // If the source port is not one of this network's, the packet's attribute may name the port
  // instead, in its low 32 bits.
  if (port == nullptr && pkt && ozn_PktAttrGet(pkt, GNL2_ATTR_SVC_TX, &svc) == HXK_OK && svc != 0)
    port = GNL2_GetPortFromNetworkByPortID(network, static_cast<uint32_t>(svc));
  if (port == nullptr) return HXK_NOT_FOUND;
  if (GNL2_CPPortQueryFreqControl(port)) {
    hxk_SpinlockWriteLock(GNL2_L(sw->bridgeLock));
    GNL2_BridgeEntry* q = nullptr;
    bool invalidate = false;
    // Another packet may have added the MAC since the read lock was dropped; then its query is
    // enough.
    if (Find(sw, mac) == nullptr) {
      if (Take(sw, &q) != HXK_OK) {
        ++network->stats.queryLimit;
      } else {
        std::memcpy(q->mac, mac, 6);
        // Not resolved yet, but fresh, so the placeholder outlives the wait for an answer and
        // keeps later frames from asking again.
        q->flags = GNL2_BTE_FRESH | GNL2_BTE_HIT;
        if (GNL2_CPQueryVMMAC(network, mac) != HXK_OK) {
          // The entry was never linked, so it goes straight back to the pool. With no placeholder
          // left, a later frame can ask again.
          Release(sw, q);
          invalidate = true;
        } else {
          Link(sw, q);
        }
      }
    }
    hxk_SpinlockWriteUnlock(GNL2_L(sw->bridgeLock));
    if (invalidate) Invalidate(network, FC_INVAL_OVERLAY_LOOKUP);
  }
  GNL2_UnrefPort(port);
  return HXK_NOT_FOUND;
}

// Runs once per timer tick. The ARP and ND tables are aged each time, the bridge table only every
// SweepPeriod ticks.
void GNL2_AgeMappingTable(GNL2_Network* network) {
  GNL2_Switch* sw = network->sw;
  if (sw == nullptr) return;
  GNL2_AgeArpNdTables(network);
  uint32_t c = ++sw->agingTick;
  if (c % SweepPeriod(gnl2CPCfgParams.bteAgeingUs) != 0) return;
  bool counted = gnl2StatsLevel != 0;
  hxk_SpinlockWriteLock(GNL2_L(sw->bridgeLock));
  if (sw->inUse >= sw->macLimit)
    GNL2_LOG(0, "WARNING: Learnt number of MACs reached maximum configured limit of %d", sw->macLimit);
  // Sweep one turns fresh into aged, sweep two clears aged, sweep three removes the entry or asks
  // for it again. With a period of 100 ticks, an entry last refreshed just before a sweep goes
  // some 200 ticks later, one refreshed just after a sweep some 300.
  RemoveIf(network, [&](GNL2_BridgeEntry* e) {
    if (e->flags & GNL2_BTE_FRESH) {
      e->flags = static_cast<uint8_t>((e->flags & ~GNL2_BTE_FRESH) | GNL2_BTE_AGED);
    } else if (e->flags & GNL2_BTE_AGED) {
      e->flags &= static_cast<uint8_t>(~GNL2_BTE_AGED);
    } else {
      if (counted) ++network->stats.aged;
      // HIT is cleared by the first two sweeps, so here it means a lookup used the entry since the
      // last one.
      if (e->flags & (GNL2_BTE_AUTO_REFRESH | GNL2_BTE_HIT)) {
        if (counted) ++network->stats.agingQueries;
        bool sent = GNL2_CPQueryVMMAC(network, e->mac) == HXK_OK;
        // An auto-refreshed entry stays even if the query could not be sent; one merely in use is
        // then dropped.
        if (sent || (e->flags & GNL2_BTE_AUTO_REFRESH)) {
          // Back to a placeholder: lookups report not found until the answer resolves it, and it
          // has a full round of sweeps to wait.
          e->flags = static_cast<uint8_t>((e->flags & ~(GNL2_BTE_RESOLVED | GNL2_BTE_HIT)) | GNL2_BTE_FRESH);
          return false;
        }
      }
      return true;
    }
    e->flags &= static_cast<uint8_t>(~GNL2_BTE_HIT);
    return false;
  });
  hxk_SpinlockWriteUnlock(GNL2_L(sw->bridgeLock));
  GNL2_LOG(5, "Bridge table ageing complete");
}

HXK_ReturnStatus GNL2_SwDelBTEEntry(GNL2_Network* network, const uint8_t* mac, const uint8_t* nextHopMac,
                                    uint32_t ip) {
  GNL2_Switch* sw = network->sw;
  bool found = false;
  hxk_SpinlockWriteLock(GNL2_L(sw->bridgeLock));
  RemoveIf(network, [&](GNL2_BridgeEntry* e) {
    // Endpoint and next hop must match too, so a late delete does not remove a MAC that has since
    // moved elsewhere.
    if (!SameMAC(e->mac, mac) || e->vtepIP != ip || !SameMAC(e->nextHopMac, nextHopMac)) return false;
    GNL2_LOG(5, "Delete MAC entry[" GNL2_MACFMT "]", GNL2_MACARG(mac));
    found = true;
    return true;
  });
  hxk_SpinlockWriteUnlock(GNL2_L(sw->bridgeLock));
  return found ? HXK_OK : HXK_NOT_FOUND;
}

// Moves all entries behind `oldIP` to the new endpoint, or drops them if `remove` is set; newIP
// and newMac are then not read.
void GNL2_SwUpdateVTEP(GNL2_Network* network, uint32_t oldIP, uint32_t newIP, const uint8_t* newMac, bool remove) {
  GNL2_Switch* sw = network->sw;
  hxk_SpinlockWriteLock(GNL2_L(sw->bridgeLock));
  RemoveIf(network, [&](GNL2_BridgeEntry* e) {
    // Unresolved entries are passed over, as their vtepIP is not in use.
    if (!(e->flags & GNL2_BTE_RESOLVED) || e->vtepIP != oldIP) return false;
    GNL2_LOG(5, "Update MAC entry[" GNL2_MACFMT "]", GNL2_MACARG(e->mac));
    if (remove) return true;
    e->vtepIP = newIP;
    std::memcpy(e->nextHopMac, newMac, 6);
    return false;
  });
  hxk_SpinlockWriteUnlock(GNL2_L(sw->bridgeLock));
}

// Keeps a MAC in the table past its aging time. Turning it off only clears the flag, and the entry
// then ages like the others.
HXK_ReturnStatus GNL2_SwAutoRefreshBridgeEntry(GNL2_Network* network, const uint8_t* mac, bool enable) {
  if (!GNL2_IsUnicastMAC(mac)) return HXK_BAD_PARAM;
  GNL2_Switch* sw = network->sw;
  bool query = false;
  HXK_ReturnStatus st = HXK_OK;
  hxk_SpinlockWriteLock(GNL2_L(sw->bridgeLock));
  GNL2_BridgeEntry* e = Find(sw, mac);
  if (!enable) {
    if (e) e->flags &= static_cast<uint8_t>(~GNL2_BTE_AUTO_REFRESH);
  } else if (e != nullptr) {
    // Asks only when the flag is newly set, so repeated calls send no further queries.
    query = !(e->flags & GNL2_BTE_AUTO_REFRESH);
    e->flags |= GNL2_BTE_AUTO_REFRESH;
  } else if ((st = Take(sw, &e)) == HXK_OK) {
    std::memcpy(e->mac, mac, 6);
    e->flags = GNL2_BTE_HIT | GNL2_BTE_FRESH | GNL2_BTE_AUTO_REFRESH;
    Link(sw, e);
    query = true;
  }
  hxk_SpinlockWriteUnlock(GNL2_L(sw->bridgeLock));
  if (st != HXK_OK) {
    GNL2_TERR(st, "Acquiring BTE for Auto Refresh failed");
    ++network->stats.queryLimit;
    return st;
  }
  // Sent after the lock is released. If out of sync, or if the query fails, the ageing sweep asks
  // again later, because it keeps such entries.
  if (query && !GNL2_CPIsOutOfSync()) GNL2_CPQueryVMMAC(network, mac);
  return HXK_OK;
}

void GNL2_SwResetBridgeTable(GNL2_Network* network) {
  if (network->instance == nullptr) {
    GNL2_ERR(HXK_FAILURE, "Network already detached");
    return;
  }
  hxk_SpinlockWriteLock(GNL2_L(network->sw->bridgeLock));
  // Takes auto-refreshed entries and placeholders as well. The units stay allocated for new
  // entries.
  RemoveIf(network, [](GNL2_BridgeEntry*) { return true; });
  hxk_SpinlockWriteUnlock(GNL2_L(network->sw->bridgeLock));
}

HXK_ReturnStatus GNL2_SwDumpBridgeTable(GNL2_Network* network, uint8_t* items, uint32_t* count) {
  *count = 0;
  if (network->instance == nullptr) {
    GNL2_ERR(HXK_FAILURE, "Network already detached");
    return HXK_FAILURE;
  }
  GNL2_Switch* sw = network->sw;
  GNL2_NetworkLockNonexcl(network);
  hxk_SpinlockReadLock(GNL2_L(sw->bridgeLock));
  uint32_t n = 0;
  for (auto& b : sw->buckets)
    for (GNL2_BridgeEntry* e = b.head; e != nullptr && n < GNL2_SW_MAX_UNITS * GNL2_SW_ENTRIES_PER_UNIT;
         e = e->next, ++n) {
      // A record is 17 bytes: MAC, next hop, endpoint IP and flags at offsets 0, 6, 12 and 16. No
      // capacity is passed in, so `items` must have room for every entry the pool can hold.
      uint8_t* it = items + 17 * n;
      bool resolved = e->flags & GNL2_BTE_RESOLVED;
      uint32_t ip = resolved ? e->vtepIP : 0xffffffffu;
      std::memcpy(it, e->mac, 6);
      std::memcpy(it + 6, resolved ? e->nextHopMac : kAllOnes, 6);
      std::memcpy(it + 12, &ip, 4);
      it[16] = e->flags;
    }
  hxk_SpinlockReadUnlock(GNL2_L(sw->bridgeLock));
  GNL2_NetworkUnlockNonexcl(network);
  *count = n;
  return HXK_OK;
}

// Read without the lock, so it is a momentary value. It counts placeholders too and can exceed
// what GNL2_SwCopyBridgeEntries writes.
uint32_t GNL2_SwGetBridgeEntryCount(GNL2_Network* network) { return network->sw->inUse; }

// Saves the entries worth restoring, those resolved and used since their last sweep, in the
// 16-byte form GNL2_SwRestoreBridgeEntries reads. `capacity` counts records, not bytes; when it
// runs out, the records written so far remain valid.
uint32_t GNL2_SwCopyBridgeEntries(GNL2_Network* network, uint8_t* records, uint32_t capacity) {
  GNL2_Switch* sw = network->sw;
  uint32_t n = 0;
  hxk_SpinlockReadLock(GNL2_L(sw->bridgeLock));
  for (auto& b : sw->buckets) {
    for (GNL2_BridgeEntry* e = b.head; e != nullptr; e = e->next) {
      if ((e->flags & (GNL2_BTE_RESOLVED | GNL2_BTE_HIT)) != (GNL2_BTE_RESOLVED | GNL2_BTE_HIT)) continue;
      if (n == capacity) {
        hxk_SpinlockReadUnlock(GNL2_L(sw->bridgeLock));
        GNL2_ERR(HXK_FAILURE, "The remaining buffer is too small. Totally %u BTEs copied", n);
        return n;
      }
      uint8_t* r = records + 16 * n++;
      std::memcpy(r, e->mac, 6);
      std::memcpy(r + 6, e->nextHopMac, 6);
      std::memcpy(r + 12, &e->vtepIP, 4);
    }
  }
  hxk_SpinlockReadUnlock(GNL2_L(sw->bridgeLock));
  return n;
}

HXK_ReturnStatus GNL2_SwRestoreBridgeEntries(GNL2_Network* network, const uint8_t* records, uint32_t count) {
  GNL2_Switch* sw = network->sw;
  HXK_ReturnStatus st = HXK_OK;
  hxk_SpinlockWriteLock(GNL2_L(sw->bridgeLock));
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* r = records + 16 * i;
    // What the table holds already is at least as recent as the saved record, so it wins.
    if (Find(sw, r) != nullptr) {
      GNL2_LOG(5, "{" GNL2_MACFMT "} existed", GNL2_MACARG(r));
      continue;
    }
    GNL2_BridgeEntry* e = nullptr;
    if ((st = Take(sw, &e)) != HXK_OK) {
      ++network->stats.learnFail;
      // The table is full or out of memory: the entries restored so far stay, and the caller gets
      // the status.
      break;
    }
    std::memcpy(e->mac, r, 6);
    std::memcpy(e->nextHopMac, r + 6, 6);
    std::memcpy(&e->vtepIP, r + 12, 4);
    // Starts as aged, not fresh: unless traffic confirms or uses it, a restored entry goes on the
    // second sweep.
    e->flags = GNL2_BTE_RESOLVED | GNL2_BTE_AGED;
    Link(sw, e);
    GNL2_LOG(5, "{" GNL2_MACFMT "} learnt", GNL2_MACARG(r));
    ++network->stats.learned;
  }
  hxk_SpinlockWriteUnlock(GNL2_L(sw->bridgeLock));
  return st;
}

namespace {
// The resolved VTEP behind `mac`, if any.
bool ResolvedVTEP(GNL2_Network* network, const uint8_t* mac, uint32_t* ip) {
  GNL2_Switch* sw = network->sw;
  hxk_SpinlockReadLock(GNL2_L(sw->bridgeLock));
  GNL2_BridgeEntry* e = Find(sw, mac);
  bool ok = e != nullptr && (e->flags & GNL2_BTE_RESOLVED) && GNL2_IsUsableIP(e->vtepIP);
  if (ok) *ip = e->vtepIP;
  hxk_SpinlockReadUnlock(GNL2_L(sw->bridgeLock));
  return ok;
}
}  // namespace

uint32_t GNL2_GetDstVTEPEncap(GNL2_Instance* instance, GNL2_Network* network, hxk_Pkt* pkt) {
  uint8_t mac[6];
  uint32_t ip = 0;
  // The first six bytes of the frame are its destination MAC. If they cannot be read or no
  // endpoint is known for them, Geneve is the default.
  if (hxk_PktCopyBytesOut(mac, 6, 0, pkt) != HXK_OK || !ResolvedVTEP(network, mac, &ip)) return GNL2_ENCAP_GENEVE;
  hxk_RCUDomain rcu = OZN_RCUGetDomainHandle();
  hxk_RCUCookie cookie;
  hxk_RCUDomainEnter(rcu, &cookie);
  GNL2GlobalVTEP* v = GNL2_GetInstanceVTEPByIP(instance, ip);
  // Copied inside the RCU section, as the endpoint record may be freed once it ends. -1 marks an
  // endpoint not found and leads to the default below.
  int32_t type = v ? v->encapType : -1;
  hxk_RCUDomainExit(rcu, cookie);
  if (type >= 0) return static_cast<uint32_t>(type);
  return GNL2_IsCDOActivated(instance) ? GNL2_ENCAP_VXLAN : GNL2_ENCAP_GENEVE;
}

HXK_ReturnStatus GNL2_GetVTEPLabelFromMac(GNL2_Instance* instance, GNL2_Network* network, const uint8_t* mac,
                                          uint32_t* label) {
  uint32_t ip = 0;
  if (!ResolvedVTEP(network, mac, &ip)) return HXK_NOT_FOUND;
  hxk_RCUDomain rcu = OZN_RCUGetDomainHandle();
  hxk_RCUCookie cookie;
  hxk_RCUDomainEnter(rcu, &cookie);
  // Keeps the low 19 bits, at most 524287. *label is written only if the endpoint is found, so the
  // caller sets it beforehand.
  if (GNL2GlobalVTEP* v = GNL2_GetInstanceVTEPByIP(instance, ip)) *label = v->label & 0x7ffffu;
  hxk_RCUDomainExit(rcu, cookie);
  return HXK_OK;
}

uint32_t GNL2_SwitchAllocSize() {
  return static_cast<uint32_t>(76416 + 2 * hxk_SpinlockAllocSize(HXK_SPINLOCK_RW) + sizeof(GNL2_ArpNdTables));
}

HXK_ReturnStatus GNL2_SwInit(GNL2_Network* network) {
  GNL2_LOG(3, "Initializing GNL2 switch");
  auto* sw = GNL2_New<GNL2_Switch>();
  if (sw == nullptr) {
    GNL2_ERR(HXK_NO_RESOURCES, "Failed to allocate switch");
    return HXK_NO_RESOURCES;
  }
  // Marks all three locks as not made before the first step that can fail, since FreeSwitch
  // destroys all three whichever step that was.
  sw->bridgeLock = sw->arpLock = sw->ndLock = OZN_INVALID_LOCK;
  HXK_ReturnStatus st;
  if ((st = GNL2_CreateRWLock("gnl2BridgeLock", GNL2_RANK_SW, &sw->bridgeLock)) != HXK_OK) {
    GNL2_ERR(st, "Failed to create bridge table lock");
  } else if ((st = GNL2_CreateRWLock("gnl2ArpLock", GNL2_RANK_SW, &sw->arpLock)) != HXK_OK) {
    GNL2_ERR(st, "Failed to create ARP table lock");
  } else if ((st = GNL2_CreateRWLock("gnl2NdLock", GNL2_RANK_SW, &sw->ndLock)) != HXK_OK) {
    GNL2_ERR(st, "Failed to create ND table lock");
  } else if ((st = GNL2_ArpNdInit(sw)) != HXK_OK) {
    GNL2_ERR(st, "Failed to allocate ARP and ND tables");
  } else if ((st = AddUnit(sw)) != HXK_OK) {
    GNL2_ERR(st, "Failed to allocate a new mapping pool unit");
    GNL2_ERR(st, "Failed to allocate bridge table");
  }
  if (st != HXK_OK) {
    FreeSwitch(sw);
    return st;
  }
  sw->macLimit = GNL2_SW_DEFAULT_LIMIT;
  // Published only when complete, so a failed init leaves no half-built switch on the network.
  network->sw = sw;
  return HXK_OK;
}

void GNL2_SwDestroy(GNL2_Network* network) {
  if (network->sw == nullptr) return;
  FreeSwitch(network->sw);
  // Makes a second call do nothing.
  network->sw = nullptr;
}

// Lowering the limit evicts nothing. With 500 entries and a new limit of 400, new MACs are refused
// until ageing or deletes bring the count to 399. The network lock is taken before bridgeLock, the
// same order as in the dump.
void GNL2_SwSetMacTableLimit(GNL2_Network* network, uint16_t limit) {
  GNL2_LOG(3, "Setting MAC Table limit:%u", limit);
  GNL2_NetworkLockExcl(network);
  hxk_SpinlockWriteLock(GNL2_L(network->sw->bridgeLock));
  network->sw->macLimit = limit;
  hxk_SpinlockWriteUnlock(GNL2_L(network->sw->bridgeLock));
  GNL2_NetworkUnlockExcl(network);
}

uint16_t GNL2_SwGetMacTableLimit(GNL2_Network* network) { return network->sw->macLimit; }
