// Multicast filtering of a switch: legacy filtering by the ports' receive
// filters, or snooping, where group tables are learnt from IGMP and MLD
// reports. The mode switch owns the tables, the all-multicast list rules
// (too many groups, container ports) and the group events.
#include "vs_mcast.h"

#include <cstdio>

// Decides which ports of a switch receive multicast frames, in one of two modes. In legacy mode
// the addresses of a port's receive filter become static table entries; in snooping mode group
// entries per port fill an IGMP and an MLD table. McastFilter_ModeSet switches between them: for
// snooping it prepares the tables and queues CreateSnoopWorld on a helper, with VS_SNOOP_START
// marking the wait and VS_SNOOPING the running state. The all-multicast list takes ports that
// reach the group limit, and container ports in legacy mode. Group changes go out as port events,
// at once or when a McastDeferredPosts scope ends.
hxk_LogHandle mfLog;
hxk_Helper mfHelper;
uint16_t mfSrcIPListRcuCallID = 65535;

namespace {

constexpr const char* kMcastEvent = "port.multicastip.mapping.change";
bool eventRegistered;
// Points at the list of the outermost McastDeferredPosts on this thread, or is null when posts go
// out at once. Being per thread, it does not delay the posts of others.
thread_local std::vector<McastDeferredPosts::Post>* tDeferred = nullptr;

McastSnoopState* Snoop(VSwitch* vs) { return vs->mcastSnoop; }

// Frees the pointer exactly as given, so the RCU node has to sit at the very start of a block
// queued on this call.
void FreeSrcListRCU(hxk_uint64* node) { VSFree(node); }

HXK_ReturnStatus SetSnoopingCB(hxk_Portset*, hxk_PortID portID, void* data) {
  if (portID == VS_PORT_ID_NONE) return HXK_OK;
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return HXK_OK;
  if (*static_cast<int*>(data)) port->flags.fetch_or(VSP_SNOOPING);
  else port->flags.fetch_and(~VSP_SNOOPING);
  return HXK_OK;
}

void SetSnoopingOnAll(hxk_Portset* ps, bool set) {
  int on = set ? 1 : 0;
  if (hxk_PortsetForAllPorts(ps, SetSnoopingCB, &on) != HXK_OK)
    MF_LOG_AS("McastFilterSetSnooping", 2, "Failed to %s vswitch multicast snooping flag\n", set ? "set" : "clear");
}

bool IsContainer(uint32_t portID) {
  uint32_t type = 0;
  return hxk_PortGetClientType(portID, &type) == HXK_OK && type == VS_PORT_CLIENT_CONTAINER;
}

// One legacy-table entry per multicast address of the port's receive filter.
void AddLegacyEntries(VSwitch* vs, VSwitchPortData* port, const char* fmt) {
  const hxk_EthFRP& f = port->ethFRP;
  // At most 32 addresses are taken, so a count of 40 adds the first 32. A failed entry is logged
  // and the rest are still tried.
  uint16_t n = f.multicastCount > 32 ? 32 : f.multicastCount;
  for (uint16_t i = 0; i < n; ++i) {
    const uint8_t* m = f.multicastAddrs[i];
    HXK_ReturnStatus st;
    {
      LearnGuard g(vs);
      st = VSwitch_ListAddEntryWithRA(VSwitchBucketOf(&vs->mcastMacTable, m), port, m, VS_ENTRY_MCAST,
                                      VS_MAC_ADDR_TYPE_STATIC, false, 0, 0, nullptr, __builtin_return_address(0));
    }
    if (st != HXK_OK) MF_LOG(1, fmt, m[0], m[1], m[2], m[3], m[4], m[5], port->portID);
  }
}

// Takes the entry off the switch's all-multicast list and, under the learning lock, off the port's
// own list before giving it up. The entry must not be used afterwards, so callers read its next
// pointer first.
void UnlinkAllMulti(VSwitch* vs, VSwitchLookupEntry* e, VSwitchPortData* port) {
  VSwitchUnlink(&vs->allMultiList, e);
  if (port) {
    LearnGuard g(vs);
    VSwitchPortListUnlink(port, e);
  }
  VSwitch_FreeLookupEntry(e);
}

void DrainGroupTable(VSwitch* vs, VSwitchTable* t) {
  if (t->buckets == nullptr) return;
  for (uint32_t i = 0; i < t->count; ++i) {
    VSwitchBucket* b = &t->buckets[i];
    // Each pass unlinks the current head, which is what ends the loop. Group entries are chained
    // as lookup entries and cast back, so the two types must keep the same layout for the fields
    // they share.
    while (VSwitchLookupEntry* e = b->head.load()) {
      VSwitchUnlink(b, e);
      auto* g = reinterpret_cast<VSwitchGroupEntry*>(e);
      if (VSwitchPortData* port = VSwitch_PortDataSafe(vs, g->portID)) {
        LearnGuard lg(vs);
        VSwitchPortListUnlink(port, e);
        port->mcastGroupCount = 0;
      }
      VSwitch_FreeLookupEntry(e);
    }
  }
  // Frames of batches that began while the switch snooped may still be
  // finding their bucket in it; the source lists' deferred call frees any
  // block of the module heap.
  VSwitchTableRetire(t, mfSrcIPListRcuCallID);
}

// Reports queued for a world that is gone or not yet there.
void DropQueued(VSwitch* vs) {
  hxk_PktList l;
  hxk_PktListInit(&l);
  // The queues are emptied into a local list under mcastLock and the packets are released after
  // unlocking, which keeps the lock short.
  hxk_SpinlockLockIgnoreDeathPending(vs->mcastLock);
  hxk_PktListAppend(&l, &vs->igmpSnoopQueue);
  hxk_PktListAppend(&l, &vs->mldSnoopQueue);
  hxk_SpinlockUnlock(vs->mcastLock);
  hxk_PktListReleaseAllPkts(&l);
}

void RetireWorld(hxk_WorldID id) {
  if (id == 0) return;
  hxk_WorldDestroy(id);
  VSwitchRememberAgingWorld(id);
}

HXK_ReturnStatus CleanupSnoopMode(hxk_Portset*, VSwitch* vs) {
  DrainGroupTable(vs, &vs->igmpTable);
  DrainGroupTable(vs, &vs->mldTable);
  McastSnoopState* s = Snoop(vs);
  if (vs->snoopWorldID) {
    vs->flags |= VS_SNOOP_EXIT;
    RetireWorld(vs->snoopWorldID);
  }
  vs->snoopWorldID = 0;
  DropQueued(vs);
  if (s) {
    RetireWorld(s->timerWorldID);
    s->timerWorldID = 0;
    VSFree(s->igmpSmart);
    VSFree(s->mldSmart);
    s->igmpSmart = s->mldSmart = nullptr;
  }
  VSwitchLookupEntry* e = vs->allMultiList.head.load();
  while (e) {
    VSwitchLookupEntry* next = e->next.load();
    VSwitchPortData* port = e->port.load();
    // Ports whose own filter asks for all multicast stay on the list; the others come off and
    // return to their filter addresses. Containers get no legacy entries here, because
    // McastFilter_ModeSet then calls ContainersToAllMulti, which puts them on the list.
    if (port != nullptr && !(port->ethFRP.flags & HXK_ETH_FILTER_ALLMULTI)) {
      UnlinkAllMulti(vs, e, port);
      if (!IsContainer(port->portID))
        AddLegacyEntries(vs, port, "fail to add legacy lookup entry %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx on port %d\n");
      port->flags.fetch_and(~VSP_ALLMULTI);
    }
    e = next;
  }
  return HXK_OK;
}

HXK_ReturnStatus AddContainerCB(hxk_Portset*, hxk_PortID portID, void* data) {
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr || (port->ethFRP.flags & HXK_ETH_FILTER_ALLMULTI)) return HXK_OK;
  return McastFilter_AddContainerPortToAllMultiList(port, static_cast<VSwitch*>(data));
}

void ContainersToAllMulti(hxk_Portset* ps, VSwitch* vs) {
  if (hxk_PortsetForAllPorts(ps, AddContainerCB, vs) != HXK_OK)
    MF_LOG_AS("McastFilter_ModeSet", 1, "fail to add container ports to allMultiList\n");
}

void CreateSnoopWorld(void* arg);

// A start not yet run by the helper is dropped with what it held.
void CancelStart(VSwitch* vs) {
  uint32_t cancelled = 0;
  // The request is found by its key, the switch's address. A count above zero means that
  // CreateSnoopWorld did not run, so the name and the use count are given back here; a request
  // that did run gives both back itself.
  hxk_HelperCancelRequest(mfHelper, reinterpret_cast<uint64_t>(vs), &cancelled);
  if (cancelled) {
    VSFree(vs->mcastSnoop->pendingName);
    hxk_ModuleDecUseCount(vswitchModID);
  }
  vs->mcastSnoop->pendingName = nullptr;
}

// Prepares snooping and returns once the start is queued, so HXK_OK does not mean that the worlds
// exist yet. What an earlier start left is cleared first, and VS_SNOOP_START is set after the
// request and the module use count are both in place.
HXK_ReturnStatus InitSnoopMode(hxk_Portset* ps, VSwitch* vs) {
  McastSnoopState* s = Snoop(vs);
  DropQueued(vs);
  VSFree(s->igmpSmart);
  VSFree(s->mldSmart);
  *s = {};
  vs->snoopWorldID = 0;
  // A start that failed before left its tables: this one replaces them.
  for (VSwitchTable* t : {&vs->igmpTable, &vs->mldTable}) VSwitchTableRetire(t, mfSrcIPListRcuCallID);
  if (VSwitchTableAlloc(ps, &vs->igmpTable) != HXK_OK) {
    MF_LOG_AS("McastFilter_InitSnoopMode", 1, "fail to init igmpLookup table\n");
    MF_LOG_AS("McastFilter_ModeSet", 1, "fail to set snoop mode, stay with legacy mode\n");
    return HXK_NO_RESOURCES;
  }
  if (VSwitchTableAlloc(ps, &vs->mldTable) != HXK_OK) {
    VSwitchTableRetire(&vs->igmpTable, mfSrcIPListRcuCallID);
    MF_LOG_AS("McastFilter_InitSnoopMode", 1, "fail to init mldLookup table\n");
    MF_LOG_AS("McastFilter_ModeSet", 1, "fail to set snoop mode, stay with legacy mode\n");
    return HXK_NO_RESOURCES;
  }
  hxk_HelperRequestProps props;
  hxk_HelperRequestPropsInit(&props);
  props.requestKey = reinterpret_cast<uint64_t>(vs);
  // The helper gets a copy of the name rather than the switch pointer, since the switch may be
  // gone by the time the request runs.
  auto* name = static_cast<char*>(VS_ALLOC(VS_PORTSET_NAME_MAX));
  HXK_ReturnStatus st = name ? HXK_OK : HXK_NO_MEMORY;
  if (name) {
    std::snprintf(name, VS_PORTSET_NAME_MAX, "%s", hxk_PortsetName(ps));
    st = hxk_HelperSubmitRequest(mfHelper, CreateSnoopWorld, name, &props);
  }
  if (st != HXK_OK) {
    VSFree(name);
    MF_LOG_AS("McastFilter_InitSnoopMode", 1, " fail to request helper for creating the snooping world\n");
    MF_LOG_AS("McastFilter_ModeSet", 1, "fail to set snoop mode, stay with legacy mode\n");
    return st;
  }
  // This use count keeps the module loaded until CreateSnoopWorld has finished; each of its exits
  // drops it.
  if ((st = hxk_ModuleIncUseCount(vswitchModID)) != HXK_OK) {
    uint32_t cancelled = 0;
    hxk_HelperCancelRequest(mfHelper, props.requestKey, &cancelled);
    if (cancelled) VSFree(name);
    MF_LOG_AS("McastFilter_ModeSet", 1, "fail to set snoop mode, stay with legacy mode\n");
    return st;
  }
  s->pendingName = name;
  vs->flags |= VS_SNOOP_START;
  // Container ports take their receive-filter addresses instead of every group.
  VSwitchLookupEntry* e = vs->allMultiList.head.load();
  while (e) {
    VSwitchLookupEntry* next = e->next.load();
    VSwitchPortData* port = e->port.load();
    if (port && !(port->ethFRP.flags & HXK_ETH_FILTER_ALLMULTI) && IsContainer(port->portID)) {
      UnlinkAllMulti(vs, e, port);
      AddLegacyEntries(vs, port,
                       "fail to add legacy lookup entry %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx on container port "
                       "%d\n");
    }
    e = next;
  }
  return HXK_OK;
}

void WaitDeath(hxk_WorldID id) {
  if (id == 0) return;
  hxk_WorldDestroy(id);
  HXK_ReturnStatus st;
  do {
    st = hxk_WorldWaitForDeath(id);
  } while (st == HXK_DEATH_PENDING || st == HXK_WAIT_INTERRUPTED);
}

// Gives the world its own copy of the portset name as start data. The copy is freed here if
// creation fails and is otherwise left to the world. A return of 0 means there is no world, for
// lack of memory or another reason.
hxk_WorldID MakeWorld(const char* worldName, hxk_WorldStartFunc fn, const char* psName) {
  auto* copy = static_cast<char*>(VS_ALLOC(VS_PORTSET_NAME_MAX));
  if (copy == nullptr) return 0;
  std::snprintf(copy, VS_PORTSET_NAME_MAX, "%s", psName);
  hxk_WorldCreateProps wp{};
  hxk_NameInitialize(&wp.name, worldName);
  wp.moduleID = vswitchModID;
  wp.startFunc = fn;
  wp.data = copy;
  wp.schedClass = 100;
  wp.heapID = vswitchHeap;
  hxk_WorldID id = 0;
  HXK_ReturnStatus st = hxk_WorldCreate(&wp, &id);
  if (st != HXK_OK) {
    VSFree(copy);
    MF_LOG_AS("McastFilter_CreateSnoopWorld", 2, "Failed to create %s world with status %s\n",
              fn == McastFilterTimerWorldCB ? "snooping timer" : "snooping", hxk_StatusToString(st));
    return 0;
  }
  return id;
}

// Runs on the helper and looks the switch up by name whenever it needs it. The worlds are made
// while the switch is not held, so afterwards it has to check again that the start is still
// wanted.
void CreateSnoopWorld(void* arg) {
  char name[VS_PORTSET_NAME_MAX];
  std::snprintf(name, sizeof name, "%s", static_cast<char*>(arg));
  VSFree(arg);
  {
    // The exit asked of the last start's world, which may still be on its
    // way out, must not meet the new world: it would leave at its first
    // look and reports would wait for nobody. The old one ends anyway, its
    // wait answering that it is to die.
    hxk_Portset* ps = nullptr;
    if (VSwitch* vs = VSwitch_AcquireByName(name, true, &ps)) {
      if (vs->flags & VS_SNOOP_START) vs->flags &= ~VS_SNOOP_EXIT;
      VSwitch_Release(vs, ps);
    }
  }
  hxk_WorldID timer = MakeWorld("McastFilterTimerWorld", McastFilterTimerWorldCB, name);
  if (timer == 0) {
    hxk_ModuleDecUseCount(vswitchModID);
    return;
  }
  hxk_WorldID snoop = MakeWorld("McastFilterSnoopWorld", McastFilterSnoopingWorldCB, name);
  if (snoop == 0) {
    WaitDeath(timer);
    hxk_ModuleDecUseCount(vswitchModID);
    return;
  }
  hxk_Portset* ps = nullptr;
  VSwitch* vs = VSwitch_AcquireByName(name, true, &ps);
  // The switch may have gone, or been set back to legacy mode, while the worlds were being made; a
  // cleared VS_SNOOP_START says so. The switch is released before the two waits, so that nobody is
  // kept from it until the worlds have died.
  if (vs == nullptr || !(vs->flags & VS_SNOOP_START)) {
    if (vs) VSwitch_Release(vs, ps);
    WaitDeath(snoop);
    WaitDeath(timer);
    hxk_ModuleDecUseCount(vswitchModID);
    return;
  }
  vs->snoopWorldID = snoop;
  Snoop(vs)->timerWorldID = timer;
  Snoop(vs)->pendingName = nullptr;
  if (vs->mgmtPortID.load() == 0) {
    hxk_PortID mgmt = 0;
    if (hxk_PortsetGetMgmtPort(ps, &mgmt) == HXK_OK) vs->mgmtPortID = mgmt;
  }
  if (vs->mgmtPortID.load() == 0) {
    MF_LOG_AS("McastFilter_CreateSnoopWorld", 2,
              "Management Port on %s is not connected, multicast snooping may not work.\n", name);
  } else if (VSwitchPortData* mgmt = VSPort(vs->mgmtPortID.load())) {
    // The switch's own queries come in through this port as a router's.
    L2Sec_SetPolicy(mgmt->portID, mgmt->security & ~VSPORT_SECURITY_DISALLOW_FORGED_SRC);
  }
  vs->flags &= ~VS_SNOOP_START;
  vs->flags |= VS_SNOOPING;
  SetSnoopingOnAll(ps, true);
  // General queries make hosts report their groups now, so the new tables need not wait for
  // unprompted reports. With VLANs 10 and 20 set and one VNI on the list, queries go out for 10,
  // 20, VLAN 0 and the VNI, one MLD and one IGMP each, eight in all.
  for (uint16_t v = 1; v <= 4094; ++v) {
    if (!hxk_VLANBitmapGet(&vs->vlanGroup.bitmap, v)) continue;
    Mcast_SendMLDGeneralQuery(vs, v, 0);
    Mcast_SendIGMPGeneralQuery(vs, v, 0);
  }
  Mcast_SendMLDGeneralQuery(vs, 0, 0);
  Mcast_SendIGMPGeneralQuery(vs, 0, 0);
  for (VSwitchVNIRecord* r = vs->vniList; r; r = r->next) {
    Mcast_SendIGMPGeneralQuery(vs, 0, r->vni);
    Mcast_SendMLDGeneralQuery(vs, 0, r->vni);
  }
  VSwitch_Release(vs, ps);
  hxk_ModuleDecUseCount(vswitchModID);
}

void PostRecord(uint32_t portID, hxk_NetMulticastIPChangeEventData* d, const char* fn, const char* fmt) {
  // A deferred post stores a copy of the record, so callers can free d right after the call in
  // both cases. fn and fmt are kept as pointers and must still be valid when the scope ends, as
  // string literals are.
  if (tDeferred != nullptr) {
    tDeferred->push_back({portID, *d, fn, fmt});
    return;
  }
  HXK_ReturnStatus st = hxk_NetEventPortEventPost(portID, kMcastEvent, d);
  if (st != HXK_OK) MF_LOG_AS(fn, 1, fmt, portID, hxk_StatusToString(st));
}

hxk_NetMulticastIPChangeEventData* NewRecord(const char* fn) {
  auto* d = static_cast<hxk_NetMulticastIPChangeEventData*>(VS_ALLOC(sizeof(hxk_NetMulticastIPChangeEventData)));
  if (d == nullptr) MF_LOG_AS(fn, 2, "out of memory when alloc hxk_NetMulticastIPChangeEventData\n");
  return d;
}

void Fill(hxk_NetMulticastIPChangeEntry* e, uint32_t type, const uint8_t* group, uint32_t vni) {
  e->type = type;
  std::memset(e->addr, 0, 16);
  const bool v6 = type == HXK_MCAST_IP_CHANGE_IPV6_JOIN || type == HXK_MCAST_IP_CHANGE_IPV6_LEAVE;
  if (group) std::memcpy(e->addr, group, v6 ? 16 : 4);
  e->vni = vni;
  e->value = 0;
}

}  // namespace

// ---- group entries ----

VSwitchGroupEntry* McastGroupFind(VSwitchTable* t, const uint8_t* group, bool v6, uint32_t portID) {
  // An entry matches on port and group together, so a group joined by three ports has three
  // entries. The acquire loads pair with the release store in McastGroupPublish, so an entry found
  // here is seen fully written.
  VSwitchBucket* b = McastGroupBucket(t, group, v6);
  for (VSwitchLookupEntry* e = b ? b->head.load(std::memory_order_acquire) : nullptr; e;
       e = e->next.load(std::memory_order_acquire)) {
    auto* g = reinterpret_cast<VSwitchGroupEntry*>(e);
    if (g->portID == portID && std::memcmp(g->group, group, v6 ? 16 : 4) == 0) return g;
  }
  return nullptr;
}

// Puts an entry at the head of its bucket and then on the port's list. Its group must be filled in
// beforehand, since the bucket is chosen from it and readers compare it at once. mcastGroupCount
// is left to the caller.
void McastGroupPublish(VSwitch* vs, VSwitchTable* t, VSwitchPortData* port, VSwitchGroupEntry* g, bool v6) {
  VSwitchBucket* b = McastGroupBucket(t, g->group, v6);
  auto* e = reinterpret_cast<VSwitchLookupEntry*>(g);
  VSwitchLookupEntry* head = b->head.load(std::memory_order_relaxed);
  // The link to the old head must be stored before the release store below makes the entry
  // visible; the other way round, a reader could lose the rest of the chain.
  g->next.store(head, std::memory_order_relaxed);
  if (head == nullptr) b->tail = e;
  b->head.store(e, std::memory_order_release);
  LearnGuard lg(vs);
  VSwitchPortListPush(port, e);
}

void McastRemovePortGroups(VSwitch* vs, VSwitchPortData* port) {
  // The guard is held for the whole walk because the port's list changes under it. IGMP and MLD
  // entries go and other kinds stay; mcastGroupCount is not touched, so the callers here reset it.
  LearnGuard lg(vs);
  VSwitchLookupEntry* e = port->entryList.head;
  while (e) {
    VSwitchLookupEntry* next = e->portLink;
    if (e->kind == VS_ENTRY_IGMP || e->kind == VS_ENTRY_MLD) {
      const bool v6 = e->kind == VS_ENTRY_MLD;
      auto* g = reinterpret_cast<VSwitchGroupEntry*>(e);
      VSwitchPortListUnlink(port, e);
      if (VSwitchBucket* b = McastGroupBucket(v6 ? &vs->mldTable : &vs->igmpTable, g->group, v6))
        VSwitchUnlink(b, e);
      VSwitch_FreeLookupEntry(e);
    }
    e = next;
  }
}

void McastFilterCheckForMaxGrp(VSwitch* vs, VSwitchPortData* port) {
  if ((port->flags.load() & VSP_ALLMULTI) || port->mcastGroupCount < MCAST_MAX_GROUPS_PER_PORT) return;
  HXK_ReturnStatus st;
  {
    // The guard ends with this block because McastRemovePortGroups takes the same lock itself. The
    // port joins the all-multicast list before its group entries go, so a failed add leaves it as
    // it was, and there is no moment in which it has neither.
    LearnGuard lg(vs);
    st = VSwitch_ListAddEntryWithRA(&vs->allMultiList, port, nullptr, VS_ENTRY_ALLMULTI, VS_MAC_ADDR_TYPE_STATIC,
                                    false, 0, 0, nullptr, __builtin_return_address(0));
  }
  if (st != HXK_OK) return;
  McastRemovePortGroups(vs, port);
  port->mcastGroupCount = 0;
  VSwitch_ListRemovePort(vs, port, VS_ENTRY_MCAST | VS_ENTRY_LADRF, false);
  port->flags.fetch_or(VSP_ALLMULTI);
  MF_LOG(1, "%d: Reach maximum multicast group number %d add this port to all multicast list\n", port->portID,
         MCAST_MAX_GROUPS_PER_PORT);
}

HXK_ReturnStatus McastFilter_AddContainerPortToAllMultiList(VSwitchPortData* port, VSwitch* vs) {
  if (vs == nullptr || !IsContainer(port->portID)) return HXK_OK;
  HXK_ReturnStatus st;
  {
    LearnGuard lg(vs);
    st = VSwitch_ListAddEntryWithRA(&vs->allMultiList, port, nullptr, VS_ENTRY_ALLMULTI, VS_MAC_ADDR_TYPE_STATIC,
                                    false, 0, 0, nullptr, __builtin_return_address(0));
  }
  if (st != HXK_OK) return st;
  McastRemovePortGroups(vs, port);
  port->mcastGroupCount = 0;
  VSwitch_ListRemovePort(vs, port, VS_ENTRY_MCAST | VS_ENTRY_LADRF, false);
  MF_LOG(1, "container port 0x%x: multicast mode is legacy, add this container port to all multicast list\n",
         port->portID);
  return HXK_OK;
}

// ---- events ----

void McastFilterGroupEventPost(uint32_t portID, uint32_t type, const uint8_t* group, uint32_t vni, const char* fn) {
  hxk_NetMulticastIPChangeEventData* d = NewRecord(fn);
  if (d == nullptr) return;
  d->count = 1;
  Fill(&d->entries[0], type, group, vni);
  PostRecord(portID, d, fn,
             type == HXK_MCAST_IP_CHANGE_ALL_MULTI ? "port %d notification for multicast allMulti group ip failed (%s)\n"
                                                   : "port %d notification for multicast group ip change event failed (%s)\n");
  VSFree(d);
}

void McastFilterGroupUpdateEventPost(uint32_t portID, const uint8_t* group, bool v6, uint32_t oldVni,
                                     uint32_t newVni) {
  const char* fn = v6 ? "McastFilterGroupIPv6UpdateEventPost" : "McastFilterGroupIPv4UpdateEventPost";
  hxk_NetMulticastIPChangeEventData* d = NewRecord(fn);
  if (d == nullptr) return;
  d->count = 2;
  // The leave for the old VNI and the join for the new one travel in one record, so a listener
  // gets the move as a whole.
  Fill(&d->entries[0], v6 ? HXK_MCAST_IP_CHANGE_IPV6_LEAVE : HXK_MCAST_IP_CHANGE_IPV4_LEAVE, group, oldVni);
  Fill(&d->entries[1], v6 ? HXK_MCAST_IP_CHANGE_IPV6_JOIN : HXK_MCAST_IP_CHANGE_IPV4_JOIN, group, newVni);
  PostRecord(portID, d, fn, "port %d notification for multicast group ip vni update failed (%s)\n");
  VSFree(d);
}

McastDeferredPosts::McastDeferredPosts() {
  if (tDeferred != nullptr) return;  // an outer one posts them
  tDeferred = &posts_;
  owner_ = true;
}

McastDeferredPosts::~McastDeferredPosts() {
  if (!owner_) return;
  // The pointer must be cleared before the loop; otherwise PostRecord would append to posts_ while
  // it is being walked, and nothing would be sent.
  tDeferred = nullptr;
  for (Post& p : posts_) PostRecord(p.port, &p.data, p.fn, p.fmt);
}

void McastFilterAllMultiPost(uint32_t portID, uint32_t vni, uint32_t) {
  McastFilterGroupEventPost(portID, HXK_MCAST_IP_CHANGE_ALL_MULTI, nullptr, vni, "McastFilterAllMultiPost");
}

// ---- module and switch set-up ----

HXK_ReturnStatus McastFilter_Init(const char* cls) {
  hxk_LogProps lp{};
  hxk_NameFormat(&lp.name, "McastFilter.%s", cls);
  lp.moduleID = vswitchModID;
  lp.heapID = vswitchHeap;
  HXK_ReturnStatus st = hxk_LogRegister(&lp, &mfLog);
  if (st != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "hxk_LogRegister failed: %s: %s\n", hxk_NameToString(&lp.name),
                   hxk_StatusToString(st));
    mfLog = nullptr;
    return st;
  }
  hxk_HelperCreateProps hp{};
  hxk_NameFormat(&hp.name, "McastFilter.%s", cls);
  hp.moduleID = vswitchModID;
  hp.heapID = vswitchHeap;
  hp.maxRequests = 256;
  hp.maxWorlds = 1;
  if ((st = hxk_HelperCreate(&hp, &mfHelper)) != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Failed to create helper: %s: %s\n", hxk_NameToString(&hp.name),
                   hxk_StatusToString(st));
    // The handle is set back to null first, because McastFilter_Cleanup tests each item and undoes
    // those that are set.
    mfHelper = nullptr;
    McastFilter_Cleanup();
    return st;
  }
  st = hxk_NetEventRegister(kMcastEvent);
  if (st != HXK_OK && st != HXK_EXISTS) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Failed to register netevent: %s: %s\n", kMcastEvent,
                   hxk_StatusToString(st));
    McastFilter_Cleanup();
    return st;
  }
  eventRegistered = st == HXK_OK;
  if ((st = OZN_RCUDeferredCallRegister(vswitchModID, FreeSrcListRCU, &mfSrcIPListRcuCallID)) != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Failed to register src IP list RCU: %s\n", hxk_StatusToString(st));
    mfSrcIPListRcuCallID = 65535;
    McastFilter_Cleanup();
    return st;
  }
  return HXK_OK;
}

void McastFilter_Cleanup() {
  if (mfSrcIPListRcuCallID != 65535) OZN_RCUDeferredCallUnregister(mfSrcIPListRcuCallID);
  mfSrcIPListRcuCallID = 65535;
  if (eventRegistered) hxk_NetEventUnregister(kMcastEvent);
  eventRegistered = false;
  if (mfHelper) hxk_HelperDestroy(mfHelper);
  mfHelper = nullptr;
  if (mfLog) hxk_LogUnregister(mfLog);
  mfLog = nullptr;
}

HXK_ReturnStatus McastFilter_Activate(hxk_Portset* ps, VSwitch* vs) {
  HXK_ReturnStatus st = VSCreateLock("mcastLock", HXK_SPINLOCK, HXK_INVALID_LOCK_DOMAIN_ID, 0xffff, &vs->mcastLock);
  if (st != HXK_OK) {
    vs->mcastLock = kNoLock;
    VS_LOG(2, "Failed to create lock: %s\n", hxk_StatusToString(st));
    return st;
  }
  vs->mcastSnoop = static_cast<McastSnoopState*>(VS_ALLOC(sizeof(McastSnoopState)));
  if (vs->mcastSnoop == nullptr) return HXK_NO_RESOURCES;
  HXK_ReturnStatus result = HXK_OK;
  if (VSwitchTableAlloc(ps, &vs->mcastMacTable) != HXK_OK) {
    MF_LOG_AS("McastFilter_InitLegacyMode", 1, "fail to init legacy multicast lookup table\n");
    result = HXK_NO_RESOURCES;
  } else {
    hxk_PktListInit(&vs->igmpSnoopQueue);
    hxk_PktListInit(&vs->mldSnoopQueue);
    vs->flags &= ~VS_SNOOPING;
    vs->snoopWorldID = 0;
    SetSnoopingOnAll(ps, false);
  }
  vs->mcastMode = 0;
  // A new switch is asked to snoop, starting from the legacy state set up above. If that cannot be
  // started the switch stays in mode 0, and the result returned is still that of the legacy table.
  // McastFilter_ModeSet finds the switch through the portset's private data, which must therefore
  // be set by now.
  McastFilter_ModeSet(ps, 1);
  return result;
}

void McastFilter_Deactivate(hxk_Portset* ps, VSwitch* vs) {
  if (vs->flags & (VS_SNOOPING | VS_SNOOP_START)) {
    if (vs->flags & VS_SNOOP_START) {
      CancelStart(vs);
    }
    // Clearing both flags first makes a CreateSnoopWorld that is already running give up when it
    // next checks the switch.
    vs->flags &= ~(VS_SNOOPING | VS_SNOOP_START);
    CleanupSnoopMode(ps, vs);
  }
  if (vs->mcastMacTable.buckets) VSwitchTableDrain(vs, &vs->mcastMacTable);
  if (vs->mcastSnoop) {
    VSFree(vs->mcastSnoop->igmpSmart);
    VSFree(vs->mcastSnoop->mldSmart);
    VSFree(vs->mcastSnoop);
    vs->mcastSnoop = nullptr;
  }
  hxk_PktListReleaseAllPkts(&vs->igmpSnoopQueue);
  hxk_PktListReleaseAllPkts(&vs->mldSnoopQueue);
  // The lock goes after the cleanup above, since DropQueued still takes it.
  if (VSLockValid(vs->mcastLock)) hxk_SpinlockDestroy(vs->mcastLock);
  vs->mcastLock = kNoLock;
}

// Mode 1 asks for snooping and any other value for legacy filtering. Asking for snooping while it
// runs or is starting changes nothing. mcastMode becomes 1 as soon as the start is queued, before
// the worlds exist.
HXK_ReturnStatus McastFilter_ModeSet(hxk_Portset* ps, uint32_t mode) {
  auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
  if (vs == nullptr || vs->mcastSnoop == nullptr) return HXK_NOT_FOUND;
  const uint32_t f = vs->flags.load();
  if (mode == 1) {
    if (f & (VS_SNOOPING | VS_SNOOP_START)) return HXK_OK;
    HXK_ReturnStatus st = InitSnoopMode(ps, vs);
    if (st == HXK_OK) vs->mcastMode = 1;
    return st;
  }
  // While a start is pending the ports do not have their snooping flag yet, as CreateSnoopWorld
  // sets it after clearing VS_SNOOP_START, so this branch has no need of SetSnoopingOnAll, unlike
  // the next one.
  if (f & VS_SNOOP_START) {
    CancelStart(vs);
    vs->flags &= ~VS_SNOOP_START;
    if (CleanupSnoopMode(ps, vs) != HXK_OK) MF_LOG(1, "fail to cleanup the snooping mode\n");
    ContainersToAllMulti(ps, vs);
  } else if (f & VS_SNOOPING) {
    vs->flags &= ~VS_SNOOPING;
    SetSnoopingOnAll(ps, false);
    if (CleanupSnoopMode(ps, vs) != HXK_OK) MF_LOG(1, "fail to cleanup the snooping mode\n");
    ContainersToAllMulti(ps, vs);
  }
  vs->mcastMode = 0;
  return HXK_OK;
}
