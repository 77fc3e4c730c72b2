// Remote tunnel endpoints: the VTEP list of every network and routing
// domain, the instance's records by IP and by label that the datapath
// reads, and each list's multicast tunnel endpoints (one per remote
// segment). Writers hold the list owner's write lock; readers walk inside
// RCU read sections, so entries are filled, fenced, then linked, and freed
// only after a grace period.
#include <cstdio>
#include <cstring>

#include "gnl2_int.h"

// Milliseconds that endpoints stay after a soft clear, and groups after a deferred disconnect. A
// negative value means no expiry.
int64_t gnl2VTEPExpTime = 60000;
uint32_t gnl2MTEPRandSeed = 1;

namespace {

// One set bit is enough. An endpoint without one is passed over when an MTEP is picked.
bool IsUp(const GNL2VTEP* e) { return GNL2_BitVectorAny(e->BFDIsUP); }
// A soft clear normally replaces GNL2_NEVER with a deadline, and from then on the endpoint no
// longer counts as static.
bool IsStatic(const GNL2VTEP* e) { return e->expireTime == GNL2_NEVER; }

// The list's context tag for log lines.
const char* Tag(GNL2_VTEPInfo* list, char* buf, size_t size) {
  // objType tells which structure the list is embedded in. A wrong value would make GNL2_CONTAINER
  // compute a pointer to something else.
  switch (list->objType) {
    case GNL2_VTEPINFO_NETWORK: {
      GNL2_Network* n = GNL2_CONTAINER(list, GNL2_Network, vteps);
      if (n->instance) std::snprintf(buf, size, "[network:%d switch:%.80s]", int(n->networkID), n->instance->psName);
      else std::snprintf(buf, size, "[network:%d]", int(n->networkID));
      break;
    }
    case GNL2_VTEPINFO_ROUTING_DOMAIN: {
      GNL2_RoutingDomain* rd = GNL2_CONTAINER(list, GNL2_RoutingDomain, vteps);
      if (rd->instance)
        std::snprintf(buf, size, "[routingDomain:" GNL2_UUIDFMT " switch:%.80s]", GNL2_UUIDARG(rd->uuid),
                      rd->instance->psName);
      else std::snprintf(buf, size, "[routingDomain:" GNL2_UUIDFMT "]", GNL2_UUIDARG(rd->uuid));
      break;
    }
    default:
      std::snprintf(buf, size, "[switch:%.80s]", list->instance ? list->instance->psName : "");
  }
  return buf;
}

// The result is also the next seed, and all lists draw from this one sequence.
uint32_t NextRand() {
  gnl2MTEPRandSeed = hxk_Rand(gnl2MTEPRandSeed);
  return gnl2MTEPRandSeed;
}

// Returns the record unlinked; the caller puts it into both tables. `refs` is 0 for a new address,
// whose first reference the caller adds, or the old count when a record is replaced.
GNL2GlobalVTEP* NewGlobal(uint32_t label, uint32_t ip, const uint8_t* mac, uint32_t seg, int32_t encap,
                          uint64_t refs) {
  auto* g = GNL2_New<GNL2GlobalVTEP>();
  if (g == nullptr) return nullptr;
  g->label = label;
  g->ip = ip;
  std::memcpy(g->mac, mac, 6);
  g->segmentID = seg;
  g->encapType = encap;
  g->refCount.store(refs);
  return g;
}

// Gives back the reference that one list entry holds on the record of its IP. The caller has to be
// inside an RCU read section, since the found record is used after the lookup.
void DropGlobalRef(GNL2_Instance* in, uint32_t ip, bool logIt) {
  ozn_HashRcuLink* l = ozn_HashFindRcu(in->vtepByIP, &ip);
  if (l == nullptr) return;
  GNL2GlobalVTEP* g = GNL2_CONTAINER(l, GNL2GlobalVTEP, ipLink);
  // With a count of 2 the drop leaves 1 and the record stays, because another list entry still
  // uses the IP.
  if (g->refCount.fetch_sub(1) != 1) return;
  // The record leaves both tables before its free is queued, so the grace period has to wait only
  // for readers that already found it.
  ozn_HashRcuRemove(in->vtepByLabel, &g->labelLink);
  ozn_HashRcuRemove(in->vtepByIP, &g->ipLink);
  if (logIt) GNL2_LOG(5, "Global VTEP " GNL2_IPFMT " deleted", GNL2_IPARG(g->ip));
  OZN_RCUCallAfterGracePeriod(gnl2FreeGlobalVTEPRcuCallID, &g->rcuLink);
}

}  // namespace

int64_t GNL2_NowMs() { return hxk_TimerTCToMS(static_cast<hxk_int64>(hxk_GetTimerCycles())); }

void GNL2_VTEPInfoInit(GNL2_VTEPInfo* info, uint8_t objType) {
  std::memset(info, 0, sizeof *info);
  info->objType = objType;
}

// Needs the write lock of the list's owner. Links a new entry, counts it on the instance's record
// for the IP and may make it the segment's MTEP. It does not look for the IP in the list, so
// adding one twice gives two entries and two references.
HXK_ReturnStatus GNL2_AddVTEPInList(GNL2_VTEPInfo* list, const GNL2VTEPDesc* desc, int64_t lifetimeMs, bool noPick) {
  GNL2_LOG(5, "GNL2_AddVTEPInList VTEP IP: " GNL2_IPFMT ", VTEP MAC: " GNL2_MACFMT ", VTEP Label: %X, Segment ID: "
           GNL2_IPFMT ", Encap Type: %d", GNL2_IPARG(desc->ip), GNL2_MACARG(desc->mac), desc->label,
           GNL2_IPARG(desc->segmentID), desc->encapType);
  if (list->objType != GNL2_VTEPINFO_NETWORK && list->objType != GNL2_VTEPINFO_ROUTING_DOMAIN &&
      list->objType != GNL2_VTEPINFO_MCAST) {
    GNL2_ERR(HXK_FAILURE, "Failed to get gnl2Instance. Invalid objType in VTEPInfo");
    return HXK_FAILURE;
  }
  GNL2_Instance* in = GNL2_GetInstanceWithVTEPInfo(list);
  if (in == nullptr) return HXK_FAILURE;
  hxk_RCUDomain rcu = OZN_RCUGetDomainHandle();
  hxk_RCUCookie cookie;
  hxk_RCUDomainEnter(rcu, &cookie);
  HXK_ReturnStatus result = HXK_OK;
  // Sorted by segment; a new entry goes after the last of its segment.
  GNL2VTEP* pred = nullptr;
  uint32_t eligible = 0;
  // `pred` ends at the last entry whose segment is not above the new one. With segments 10, 20,
  // 20, 30 and a new 20 that is the third entry; if it stays null, the new entry becomes the head.
  for (GNL2VTEP* e = list->vtepHead; e; e = e->next) {
    if (e->segmentID <= desc->segmentID) pred = e;
    // In the local segment every entry counts, so a result of zero there means that the new entry
    // is its first.
    if (e->segmentID == desc->segmentID &&
        (desc->segmentID == in->segmentID || e->objType == GNL2_VTEPINFO_MCAST || IsStatic(e)))
      eligible++;
  }
  int64_t now = GNL2_NowMs();
  auto* entry = GNL2_New<GNL2VTEP>();
  if (entry == nullptr) {
    GNL2_ERR(HXK_NO_MEMORY, "Failed to allocate memory for GNL2 VTEP");
    hxk_RCUDomainExit(rcu, cookie);
    return HXK_NO_MEMORY;
  }
  entry->ip = desc->ip;
  std::memcpy(entry->mac, desc->mac, 6);
  entry->label = desc->label;
  entry->segmentID = desc->segmentID;
  entry->addTime = now;
  // GNL2_NEVER is passed through unchanged, because IsStatic tests for exactly this value and
  // adding the time to it would spoil that.
  entry->expireTime = lifetimeMs == GNL2_NEVER ? GNL2_NEVER : now + lifetimeMs;
  // Allocated before the entry is linked, so that a failure is undone by freeing the entry
  // directly.
  entry->BFDIsUP = GNL2_BitVectorAlloc();
  if (entry->BFDIsUP == nullptr) {
    GNL2_ERR(HXK_NO_MEMORY, "Failed to allocate memory for GNL2 VTEP -> BFDIsUP");
    GNL2_Free(entry);
    hxk_RCUDomainExit(rcu, cookie);
    return HXK_NO_MEMORY;
  }
  if (desc->BFDIsUP) std::memcpy(entry->BFDIsUP->words, desc->BFDIsUP->words, sizeof entry->BFDIsUP->words);
  // Filled before it is published.
  entry->next = pred ? pred->next : list->vtepHead;
  __atomic_thread_fence(__ATOMIC_RELEASE);
  bool atHead = pred == nullptr;
  if (pred) __atomic_store_n(&pred->next, entry, __ATOMIC_RELEASE);
  else __atomic_store_n(&list->vtepHead, entry, __ATOMIC_RELEASE);
  if (entry->next == nullptr) list->vtepTail = entry;
  GNL2_LOG(5, "VTEP " GNL2_IPFMT " added", GNL2_IPARG(entry->ip));
  if (list->objType == GNL2_VTEPINFO_MCAST) {
    // Entries of a multicast list have no global record here. The set bit makes IsUp true for
    // them, so they can become MTEPs.
    GNL2_BitVectorSet(entry->BFDIsUP, 0);
  } else {
    ozn_HashRcuLink* l = ozn_HashFindRcu(in->vtepByIP, &desc->ip);
    GNL2GlobalVTEP* g = l ? GNL2_CONTAINER(l, GNL2GlobalVTEP, ipLink) : nullptr;
    if (g == nullptr) {
      // Starts with no reference; the fetch_add after the branches counts this entry.
      g = NewGlobal(desc->label, desc->ip, desc->mac, desc->segmentID, desc->encapType, 0);
      if (g == nullptr) {
        GNL2_ERR(HXK_NO_MEMORY, "Failed to allocate memory for global GNL2 VTEP");
        hxk_RCUDomainExit(rcu, cookie);
        return HXK_NO_MEMORY;
      }
      ozn_HashRcuInsertTail(in->vtepByIP, &g->ipLink);
      ozn_HashRcuInsertTail(in->vtepByLabel, &g->labelLink);
      GNL2_LOG(5, "Global VTEP " GNL2_IPFMT " added", GNL2_IPARG(g->ip));
    } else if (g->label == desc->label) {
      // Neither IP nor label changes, so the record can stay linked in both tables while its other
      // fields are refreshed.
      std::memcpy(g->mac, desc->mac, 6);
      g->segmentID = desc->segmentID;
      g->encapType = desc->encapType;
    } else {
      GNL2_LOG(3, "Updating globalVTEP " GNL2_IPFMT " label from: %u to : %u", GNL2_IPARG(g->ip), g->label,
               desc->label);
      // The label is the key of vtepByLabel, so a new label needs a new record: a linked one whose
      // key was edited might no longer be found. The old record stays allocated for its readers
      // until the grace period ends.
      ozn_HashRcuRemove(in->vtepByLabel, &g->labelLink);
      ozn_HashRcuRemove(in->vtepByIP, &g->ipLink);
      GNL2GlobalVTEP* old = g;
      // The count moves over because entries in other lists will give their references back to the
      // new record. An old count of 3 starts the new record at 3, and this entry makes it 4.
      g = NewGlobal(desc->label, old->ip, old->mac, old->segmentID, old->encapType, old->refCount.load());
      OZN_RCUCallAfterGracePeriod(gnl2FreeGlobalVTEPRcuCallID, &old->rcuLink);
      if (g == nullptr) {
        GNL2_ERR(HXK_NO_MEMORY, "Failed to allocate memory for global GNL2 VTEP");
        hxk_RCUDomainExit(rcu, cookie);
        return HXK_NO_MEMORY;
      }
      ozn_HashRcuInsertTail(in->vtepByLabel, &g->labelLink);
      ozn_HashRcuInsertTail(in->vtepByIP, &g->ipLink);
      GNL2_LOG(5, "Global VTEP " GNL2_IPFMT " added", GNL2_IPARG(g->ip));
    }
    g->refCount.fetch_add(1);
  }
  // Later entries of a segment go behind the earlier ones, so an add has to set the start only for
  // the first local entry.
  if (eligible == 0 && desc->segmentID == in->segmentID) {
    list->localSegStart = entry;
    GNL2_LOG(3, "Assign localSegStart: %u", entry->label);
  }
  entry->objType = list->objType;
  // The n-th eligible endpoint of a segment becomes its MTEP with
  // probability 1/n; the seed moves either way.
  uint32_t r = NextRand();
  // Without an eligible entry before it, r % 1 is 0 and the new one is tried at once. With two
  // before it, r = 9 gives 9 % 3 = 0 and a try, while r = 10 leaves the present MTEP.
  if (!noPick && r % (eligible + 1) == 0) result = GNL2_PickSegmentMTEP(list, in->segmentID, desc->segmentID, entry);
  hxk_RCUDomainExit(rcu, cookie);
  // HXK_EXISTS means that the segment already had an MTEP, which does not make the add a failure.
  if (result != HXK_OK && result != HXK_EXISTS) return result;
  if (atHead) FC_InvalidateFlows(FC_INVAL_OVERLAY_TEP_LIST, 0);
  return HXK_OK;
}

// For callers that already hold the network's write lock. Without an instance there are no tables
// in which the endpoint could be counted.
HXK_ReturnStatus GNL2_AddNetworkVTEPInt(GNL2_Network* network, const GNL2VTEPDesc* desc) {
  if (network->instance == nullptr) return HXK_DEATH_PENDING;
  if (!GNL2_CPIsMcastProxyEnabled(network))
    GNL2_ERR(HXK_NOT_SUPPORTED, "[network:%d switch:%s] Multicast proxy not enabled", int(network->networkID),
             network->instance->psName);
  return GNL2_AddVTEPInList(&network->vteps, desc, GNL2_NEVER, false);
}

HXK_ReturnStatus GNL2_AddRoutingDomainVTEPInt(GNL2_RoutingDomain* rd, const GNL2VTEPDesc* desc, bool noPick) {
  if (rd->instance == nullptr) return HXK_DEATH_PENDING;
  return GNL2_AddVTEPInList(&rd->vteps, desc, GNL2_NEVER, noPick);
}

// Dispatches for callers that already hold the owner's lock, whereas GNL2_AddVTEP reaches the
// functions that take it themselves.
HXK_ReturnStatus GNL2_AddVTEPInt(GNL2_VTEPInfo* list, const GNL2VTEPDesc* desc, bool noPick) {
  switch (list->objType) {
    case GNL2_VTEPINFO_NETWORK:
      return GNL2_AddNetworkVTEPInt(GNL2_CONTAINER(list, GNL2_Network, vteps), desc);
    case GNL2_VTEPINFO_ROUTING_DOMAIN:
      return GNL2_AddRoutingDomainVTEPInt(GNL2_CONTAINER(list, GNL2_RoutingDomain, vteps), desc, noPick);
    default:
      return HXK_FAILURE;
  }
}

// Takes the lock for the add alone and reports afterwards. A failure other than HXK_NOT_SUPPORTED
// also marks the control plane as out of sync.
HXK_ReturnStatus GNL2_AddNetworkVTEP(GNL2_Network* network, const GNL2VTEPDesc* desc) {
  GNL2_NetworkLockExcl(network);
  HXK_ReturnStatus st = GNL2_AddNetworkVTEPInt(network, desc);
  GNL2_NetworkUnlockExcl(network);
  if (st != HXK_OK) {
    GNL2_ERR(st, "[network:%d] Failed to add VTEP for multicast proxy. VTEP IP: " GNL2_IPFMT
             ", VTEP Label: %X, Segment ID: " GNL2_IPFMT, int(network->networkID), GNL2_IPARG(desc->ip), desc->label,
             GNL2_IPARG(desc->segmentID));
    if (st != HXK_NOT_SUPPORTED) GNL2_CPSetOutOfSync(1);
  }
  return st;
}

HXK_ReturnStatus GNL2_AddRoutingDomainVTEP(GNL2_RoutingDomain* rd, const GNL2VTEPDesc* desc, bool noPick) {
  GNL2_RoutingDomainLockExcl(rd);
  HXK_ReturnStatus st = GNL2_AddRoutingDomainVTEPInt(rd, desc, noPick);
  GNL2_RoutingDomainUnlockExcl(rd);
  if (st != HXK_OK) {
    char tag[192];
    GNL2_ERR(st, "%s Failed to add VTEP for multicast proxy. VTEP IP: " GNL2_IPFMT ", VTEP Label: %X, Segment ID: "
             GNL2_IPFMT, Tag(&rd->vteps, tag, sizeof tag), GNL2_IPARG(desc->ip), desc->label,
             GNL2_IPARG(desc->segmentID));
    if (st != HXK_NOT_SUPPORTED) GNL2_CPSetOutOfSync(1);
  }
  return st;
}

HXK_ReturnStatus GNL2_AddVTEP(GNL2_VTEPInfo* list, const GNL2VTEPDesc* desc, bool noPick) {
  switch (list->objType) {
    case GNL2_VTEPINFO_NETWORK:
      return GNL2_AddNetworkVTEP(GNL2_CONTAINER(list, GNL2_Network, vteps), desc);
    case GNL2_VTEPINFO_ROUTING_DOMAIN:
      return GNL2_AddRoutingDomainVTEP(GNL2_CONTAINER(list, GNL2_RoutingDomain, vteps), desc, noPick);
    default:
      return HXK_FAILURE;
  }
}

// `prev` has to be the direct predecessor of `entry`, or null if it is the head, and the owner's
// write lock has to be held. The entry is unlinked here and freed after a grace period.
void GNL2_DelVTEPInt(GNL2_VTEPInfo* list, GNL2VTEP* entry, GNL2VTEP* prev) {
  if (list->objType != GNL2_VTEPINFO_NETWORK && list->objType != GNL2_VTEPINFO_ROUTING_DOMAIN &&
      list->objType != GNL2_VTEPINFO_MCAST) {
    GNL2_ERR(HXK_FAILURE, "Failed to get gnl2Instance. Invalid objType in VTEPInfo");
    return;
  }
  GNL2_Instance* in = GNL2_GetInstanceWithVTEPInfo(list);
  if (in == nullptr) return;
  // The start moves on to the next local entry. Since the list is sorted, a next entry of another
  // segment means that none is left.
  if (list->localSegStart == entry) {
    if (entry->next && entry->next->segmentID == entry->segmentID) {
      list->localSegStart = entry->next;
      GNL2_LOG(3, "Assign localSegStart: %u", entry->next->label);
    } else {
      list->localSegStart = nullptr;
      GNL2_LOG(3, "Assign localSegStart: NULL");
    }
  }
  bool atHead = prev == nullptr;
  // The entry keeps its own next pointer, so a reader standing on it can still walk to the rest of
  // the list.
  if (prev) __atomic_store_n(&prev->next, entry->next, __ATOMIC_RELEASE);
  else __atomic_store_n(&list->vtepHead, entry->next, __ATOMIC_RELEASE);
  if (list->vtepTail == entry) list->vtepTail = prev;
  if (entry->isMTEP) {
    // The entry is already out of the list, so the new pick cannot choose it. It has to leave the
    // MTEP chain first as well, or the pick would end with HXK_EXISTS for its segment.
    GNL2_RemoveMTEP(list, entry);
    GNL2_PickSegmentMTEP(list, in->segmentID, entry->segmentID, nullptr);
  }
  if (list->objType != GNL2_VTEPINFO_MCAST) {
    hxk_RCUDomain rcu = OZN_RCUGetDomainHandle();
    hxk_RCUCookie cookie;
    hxk_RCUDomainEnter(rcu, &cookie);
    DropGlobalRef(in, entry->ip, true);
    hxk_RCUDomainExit(rcu, cookie);
  }
  if (atHead) FC_InvalidateFlows(FC_INVAL_OVERLAY_TEP_LIST, 0);
  GNL2_LOG(5, "VTEP " GNL2_IPFMT " deleted", GNL2_IPARG(entry->ip));
  // Comes after the log line, which still reads the entry: once the free is queued, the entry must
  // not be counted on.
  OZN_RCUCallAfterGracePeriod(gnl2FreeVTEPRcuCallID, &entry->rcuLink);
}

// Removes the first entry with this IP; a second one added for the same IP stays and keeps its
// reference.
HXK_ReturnStatus GNL2_DelNetworkVTEP(GNL2_Network* network, uint32_t ip) {
  GNL2_NetworkLockExcl(network);
  GNL2VTEP* prev = nullptr;
  for (GNL2VTEP* e = network->vteps.vtepHead; e; prev = e, e = e->next) {
    if (e->ip != ip) continue;
    GNL2_DelVTEPInt(&network->vteps, e, prev);
    GNL2_NetworkUnlockExcl(network);
    return HXK_OK;
  }
  GNL2_NetworkUnlockExcl(network);
  GNL2_ERR(HXK_NOT_FOUND, "[network:%d] VTEP[" GNL2_IPFMT "] not found", int(network->networkID), GNL2_IPARG(ip));
  return HXK_NOT_FOUND;
}

HXK_ReturnStatus GNL2_DelRoutingDomainVTEP(GNL2_RoutingDomain* rd, uint32_t ip) {
  GNL2_RoutingDomainLockExcl(rd);
  GNL2VTEP* prev = nullptr;
  for (GNL2VTEP* e = rd->vteps.vtepHead; e; prev = e, e = e->next) {
    if (e->ip != ip) continue;
    GNL2_DelVTEPInt(&rd->vteps, e, prev);
    GNL2_RoutingDomainUnlockExcl(rd);
    return HXK_OK;
  }
  GNL2_RoutingDomainUnlockExcl(rd);
  GNL2_ERR(HXK_NOT_FOUND, "VTEP[%08x] not found", ip);
  return HXK_NOT_FOUND;
}

// Needs the owner's write lock. A soft clear keeps the entries in use and gives them a deadline,
// so endpoints added again get entries of their own before the timers remove the old ones. A hard
// clear empties the list at once.
void GNL2_ClrVTEPsInt(GNL2_Instance* instance, GNL2_VTEPInfo* list, bool soft) {
  if (soft) {
    int64_t now = GNL2_NowMs();
    // The room left up to GNL2_NEVER is checked first, so the sum cannot overflow. At now = 1000
    // and the default of 60000 the entries expire at 61000.
    int64_t expire = gnl2VTEPExpTime >= 0 && gnl2VTEPExpTime < GNL2_NEVER - now ? now + gnl2VTEPExpTime : GNL2_NEVER;
    for (GNL2VTEP* e = list->vtepHead; e; e = e->next) e->expireTime = expire;
    return;
  }
  // The MTEP chain runs through the same entries, so it is cut off before they are queued for
  // freeing.
  list->mtepHead = list->mtepTail = nullptr;
  list->mtepCount = 0;
  list->localSegStart = nullptr;
  GNL2_LOG(3, "Assign localSegStart: NULL");
  hxk_RCUDomain rcu = OZN_RCUGetDomainHandle();
  hxk_RCUCookie cookie;
  hxk_RCUDomainEnter(rcu, &cookie);
  while (GNL2VTEP* e = list->vtepHead) {
    // The head moves past the entry before its free is queued, so that readers starting later do
    // not reach it.
    __atomic_store_n(&list->vtepHead, e->next, __ATOMIC_RELEASE);
    if (list->objType != GNL2_VTEPINFO_MCAST && instance != nullptr) DropGlobalRef(instance, e->ip, false);
    OZN_RCUCallAfterGracePeriod(gnl2FreeVTEPRcuCallID, &e->rcuLink);
  }
  list->vtepTail = nullptr;
  hxk_RCUDomainExit(rcu, cookie);
}

// `lock` has to be the lock of the list's owner, as GNL2_ClrRoutingDomainVTEPs passes it.
void GNL2_ClrVTEPs(GNL2_VTEPInfo* list, GNL2_Lock lock, bool soft) {
  GNL2_Instance* in = GNL2_GetInstanceWithVTEPInfo(list);
  if (in == nullptr) return;
  hxk_SpinlockWriteLock(GNL2_L(lock));
  GNL2_ClrVTEPsInt(in, list, soft);
  hxk_SpinlockWriteUnlock(GNL2_L(lock));
}

void GNL2_ClrRoutingDomainVTEPs(GNL2_RoutingDomain* rd, bool soft) { GNL2_ClrVTEPs(&rd->vteps, rd->lock, soft); }

// Takes no reference, so the record may be used only inside the caller's RCU read section.
GNL2GlobalVTEP* GNL2_GetInstanceVTEPByIP(GNL2_Instance* instance, uint32_t ip) {
  ozn_HashRcuLink* l = ozn_HashFindRcu(instance->vtepByIP, &ip);
  return l ? GNL2_CONTAINER(l, GNL2GlobalVTEP, ipLink) : nullptr;
}

GNL2GlobalVTEP* GNL2_GetVTEPByIPNonPreempt(GNL2_Instance* instance, uint32_t ip) {
  return GNL2_GetInstanceVTEPByIP(instance, ip);
}

GNL2GlobalVTEP* GNL2_GetInstanceVTEPByLabel(GNL2_Instance* instance, uint32_t label) {
  ozn_HashRcuLink* l = ozn_HashFindRcu(instance->vtepByLabel, &label);
  return l ? GNL2_CONTAINER(l, GNL2GlobalVTEP, labelLink) : nullptr;
}

// Copies the values inside its own read section, so the caller needs none. If the label is unknown
// the outputs stay as they were, and `mac` may be null.
HXK_ReturnStatus GNL2_GetInstanceVTEPIPMACByLabel(GNL2_Instance* instance, uint32_t label, uint32_t* ip,
                                                  uint8_t* mac) {
  hxk_RCUDomain rcu = OZN_RCUGetDomainHandle();
  hxk_RCUCookie cookie;
  hxk_RCUDomainEnter(rcu, &cookie);
  GNL2GlobalVTEP* g = GNL2_GetInstanceVTEPByLabel(instance, label);
  if (g) {
    *ip = g->ip;
    if (mac) std::memcpy(mac, g->mac, 6);
  }
  hxk_RCUDomainExit(rcu, cookie);
  // After the section the pointer is only compared with null and no longer followed.
  return g ? HXK_OK : HXK_NOT_FOUND;
}

void GNL2_NetworkVTEPExpirationTimerCB(GNL2_Network* network) {
  int64_t now = GNL2_NowMs();
  GNL2_NetworkLockExcl(network);
  GNL2VTEP* prev = nullptr;
  for (GNL2VTEP *e = network->vteps.vtepHead, *next; e; e = next) {
    // Read before a possible delete, which hands the entry over for freeing. `prev` advances over
    // kept entries alone: if the second of three expires, the first is the predecessor for the
    // third.
    next = e->next;
    if (e->expireTime < now) {
      GNL2_ALWAYS("[switch:%s] VTEP " GNL2_IPFMT " deleted from LS %d  list",
                  network->instance ? network->instance->psName : "", GNL2_IPARG(e->ip), int(network->networkID));
      GNL2_DelVTEPInt(&network->vteps, e, prev);
    } else {
      prev = e;
    }
  }
  GNL2_NetworkUnlockExcl(network);
}

void GNL2_RoutingDomainVTEPExpirationTimerCB(GNL2_RoutingDomain* rd) {
  int64_t now = GNL2_NowMs();
  GNL2_RoutingDomainLockExcl(rd);
  GNL2VTEP* prev = nullptr;
  for (GNL2VTEP *e = rd->vteps.vtepHead, *next; e; e = next) {
    next = e->next;
    // An entry is removed once its time has passed; at expireTime equal to now it stays for
    // another run.
    if (e->expireTime < now) GNL2_DelVTEPInt(&rd->vteps, e, prev);
    else prev = e;
  }
  GNL2_RoutingDomainUnlockExcl(rd);
}

// ---- multicast tunnel endpoints ----
HXK_ReturnStatus GNL2_PickSegmentMTEP(GNL2_VTEPInfo* list, uint32_t localSeg, uint32_t seg, GNL2VTEP* candidate) {
  // The local segment gets no MTEP. For a remote one, a candidate takes over the role from the
  // present MTEP, while without a candidate one of the endpoints that are up is drawn at random.
  if (seg == localSeg) return HXK_OK;
  // A candidate that is down leaves the present MTEP in place.
  if (candidate && !IsUp(candidate)) return HXK_OK;
  GNL2VTEP* chosen = candidate;
  // The list is sorted, so a head beyond `seg` shows without a walk that the segment has no
  // entries.
  if (list->vtepHead == nullptr || list->vtepHead->segmentID > seg) {
    if (candidate == nullptr) return HXK_OK;
  } else {
    GNL2VTEP *mtep = nullptr, *runStart = nullptr;
    bool restarted = false;
    uint32_t n = 0;
    // After a restart, entries with a deadline are passed over unless they are multicast ones, so
    // that the role does not go to an endpoint that a soft clear has left to expire.
    auto eligible = [&](const GNL2VTEP* e) {
      return !(restarted && e->objType != GNL2_VTEPINFO_MCAST && !IsStatic(e));
    };
    for (GNL2VTEP* e = list->vtepHead; e && e->segmentID <= seg; e = e->next) {
      if (e->segmentID != seg) continue;
      if ((!restarted && e->objType == GNL2_VTEPINFO_MCAST) || (IsStatic(e) && IsUp(e))) {
        runStart = e;
        restarted = true;
        n = 0;
      } else if (runStart == nullptr) {
        runStart = e;
      }
      // With a candidate the walk only has to find the present MTEP and can stop there; the count
      // is not used.
      if (e->isMTEP) {
        mtep = e;
        if (candidate) break;
      }
      if (eligible(e) && IsUp(e)) n++;
    }
    if (candidate) {
      if (mtep == candidate) return HXK_OK;
      // Removed before the install below, which refuses a second MTEP for a segment. It also frees
      // a place under the limit.
      if (mtep) GNL2_RemoveMTEP(list, mtep);
    } else {
      // With nothing to choose from, an MTEP that went down loses its role and the segment stays
      // without one until a later pick.
      if (n == 0) {
        if (mtep && !IsUp(mtep)) GNL2_RemoveMTEP(list, mtep);
        return HXK_OK;
      }
      // `k` is the number of usable entries to skip. With n = 3 and a random value of 7, k is 1
      // and the second usable entry is chosen.
      uint32_t k = NextRand() % n;
      chosen = nullptr;
      for (GNL2VTEP* e = runStart; e && e->segmentID == seg; e = e->next) {
        if (!eligible(e) || !IsUp(e)) continue;
        if (k-- == 0) {
          chosen = e;
          break;
        }
      }
      // Up states are read again in the second walk, which may find fewer than were counted. The
      // present MTEP then stays.
      if (chosen == nullptr) return HXK_OK;
      if (mtep == chosen) return HXK_OK;
      if (mtep) GNL2_RemoveMTEP(list, mtep);
    }
  }
  // Install, kept in segment order, one per segment.
  GNL2VTEP* after = nullptr;
  for (GNL2VTEP* m = list->mtepHead; m; m = m->mtepNext) {
    if (m->segmentID == chosen->segmentID) {
      GNL2_ERR(HXK_EXISTS, "Failed to add MTEP: duplicate segment ID");
      return HXK_EXISTS;
    }
    // `after` ends at the last MTEP with a smaller segment. With 10 and 30 in the chain and a
    // chosen 20, it is 10, and 30 follows the new one.
    if (m->segmentID < chosen->segmentID) after = m;
  }
  if (list->mtepCount >= static_cast<int32_t>(GNL2_MAX_MTEPS)) {
    GNL2_ALWAYS("VXLAN MTEP already reached the max number: %d", static_cast<int>(GNL2_MAX_MTEPS));
    return HXK_LIMIT_EXCEEDED;
  }
  chosen->isMTEP = 1;
  chosen->mtepNext = after ? after->mtepNext : list->mtepHead;
  // mtepNext is written before the entry becomes reachable through the chain, so a reader that
  // arrives at it can go on.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  if (after) __atomic_store_n(&after->mtepNext, chosen, __ATOMIC_RELEASE);
  else __atomic_store_n(&list->mtepHead, chosen, __ATOMIC_RELEASE);
  if (chosen->mtepNext == nullptr) list->mtepTail = chosen;
  char tag[192];
  GNL2_LOG(3, "%s  Adding new MTEP: %u", Tag(list, tag, sizeof tag), chosen->label);
  list->mtepCount++;
  return HXK_OK;
}

// Leaves mtepNext of the entry as it is for readers standing on it. The isMTEP mark is cleared
// even if the entry was not in the chain.
void GNL2_RemoveMTEP(GNL2_VTEPInfo* list, GNL2VTEP* entry) {
  char tag[192];
  GNL2_LOG(3, "%s  Removing MTEP: %u", Tag(list, tag, sizeof tag), entry->label);
  GNL2VTEP* prev = nullptr;
  for (GNL2VTEP* m = list->mtepHead; m; prev = m, m = m->mtepNext) {
    if (m != entry) continue;
    if (prev) __atomic_store_n(&prev->mtepNext, m->mtepNext, __ATOMIC_RELEASE);
    else __atomic_store_n(&list->mtepHead, m->mtepNext, __ATOMIC_RELEASE);
    if (list->mtepTail == m) list->mtepTail = prev;
    list->mtepCount--;
    break;
  }
  entry->isMTEP = 0;
}

// Adjusts a list after the instance's own segment changed: in->segmentID already has to hold the
// new value and `previousSeg` the old one. On a move from 10 to 20 the MTEP of 20 goes, 10 is now
// remote and gets one, and localSegStart points to the first entry of 20.
void GNL2_UpdateMTEPList(GNL2_VTEPInfo* list, uint32_t previousSeg) {
  if (list->objType != GNL2_VTEPINFO_NETWORK && list->objType != GNL2_VTEPINFO_ROUTING_DOMAIN &&
      list->objType != GNL2_VTEPINFO_MCAST) {
    GNL2_ERR(HXK_FAILURE, "Failed to get gnl2Instance. Invalid objType in VTEPInfo");
    return;
  }
  GNL2_Instance* in = GNL2_GetInstanceWithVTEPInfo(list);
  if (in == nullptr) return;
  uint32_t local = in->segmentID;
  for (GNL2VTEP* m = list->mtepHead; m; m = m->mtepNext) {
    if (m->segmentID == local) {
      GNL2_RemoveMTEP(list, m);
      // The chain holds one MTEP per segment, so the walk can end here.
      break;
    }
  }
  GNL2_PickSegmentMTEP(list, local, previousSeg, nullptr);
  list->localSegStart = nullptr;
  for (GNL2VTEP* e = list->vtepHead; e; e = e->next) {
    if (e->segmentID == local) {
      list->localSegStart = e;
      break;
    }
  }
}

int GNL2_UpdateNetworkSegID(GNL2_Network* network, uint32_t* previousSeg) {
  GNL2_NetworkLockExcl(network);
  GNL2_UpdateMTEPList(&network->vteps, *previousSeg);
  GNL2_NetworkUnlockExcl(network);
  return 1;
}
