// VTEP groups: named sets of up to 16 remote tunnel endpoints of which one
// is active. Each instance keeps its groups in an RCU table by label; a
// network refers to at most one. The table holds one reference and every
// network one more; the last one frees the group after a grace period.
//
// Changes of a group's members run under its entry lock, between the
// control plane and the data plane's state updates. The active member is
// published as a whole copy through `active`: a writer fills the copy that
// is not published and then switches the pointer, so a reader on the packet
// path never sees half a member.
#include <cstring>

#include "gnl2_dev.h"
#include "gnl2_int.h"
#include "ozn_gnl2_channel.h"

namespace {

constexpr HXK_ReturnStatus kNoMemory = HXK_NO_MEMORY;
constexpr hxk_LockRank kEntryRank = 10;
// Id of the deferred call that runs DestroyRcu. GNL2_VgModuleInit fills it, and it has to be valid
// before a group can lose its last reference, because DeferredFree passes it on.
ozn_RCUCallID gVgFreeCall = OZN_RCU_CALL_NONE;

// Scope guard for an RCU read section, so early returns leave the section too. A group found under
// it stays allocated at least until the guard is destroyed.
struct Rcu {
  hxk_RCUDomain d = OZN_RCUGetDomainHandle();
  hxk_RCUCookie c;
  Rcu() { hxk_RCUDomainEnter(d, &c); }
  ~Rcu() { hxk_RCUDomainExit(d, c); }
};

// Takes no reference: the result may be used within the caller's RCU read section, or longer if
// the caller raises refCount there. A missing instance or table reads as not found.
GNL2VtepGroup* Find(GNL2_Instance* in, uint32_t label) {
  if (in == nullptr || in->vgTable == nullptr) return nullptr;
  ozn_HashRcuLink* l = ozn_HashFindRcu(in->vgTable, &label);
  return l ? GNL2_CONTAINER(l, GNL2VtepGroup, link) : nullptr;
}

// Atomic because flags change both under the entry lock, as in Update, and without it, as in
// Remove and the full sync. A plain read and write back could lose another writer's bit.
void SetFlag(GNL2VtepGroup* g, uint8_t bits) { __atomic_fetch_or(&g->flags, bits, __ATOMIC_RELAXED); }
void ClearFlag(GNL2VtepGroup* g, uint8_t bits) {
  __atomic_fetch_and(&g->flags, static_cast<uint8_t>(~bits), __ATOMIC_RELAXED);
}
bool HasFlag(const GNL2VtepGroup* g, uint8_t bits) { return (__atomic_load_n(&g->flags, __ATOMIC_RELAXED) & bits) != 0; }

void DeferredFree(GNL2VtepGroup* g) { OZN_RCUCallAfterGracePeriod(gVgFreeCall, &g->rcuLink); }

// fetch_sub returns the value before the drop, so 1 means the last reference. A group in the table
// that two networks use stands at 3 and is queued for freeing by the third call.
void Unref(GNL2VtepGroup* g) {
  if (g->refCount.fetch_sub(1) == 1) DeferredFree(g);
}

// Compares the fields that Publish copies. A change of attr or state alone therefore does not
// count as a new active member.
bool SameMember(const GNL2_VgMember& m, const GNL2_VgActive& a) {
  return m.label == a.label && m.ip == a.ip && std::memcmp(m.mac, a.mac, 6) == 0;
}

// Writes member `idx` into the copy not published and publishes it.
void Publish(GNL2VtepGroup* g, uint8_t idx) {
  // With nothing published, active is null and differs from the first copy, so copies[0] is
  // filled. Callers hold the entry lock, which keeps two writers off the same copy.
  GNL2_VgActive* next = g->active == &g->copies[0] ? &g->copies[1] : &g->copies[0];
  const GNL2_VgMember& m = g->members[idx];
  next->label = m.label;
  next->ip = m.ip;
  std::memcpy(next->mac, m.mac, 6);
  // Release order makes the three fields visible before the pointer. It pairs with the acquire
  // load in GNL2_VgGetActiveMbr.
  __atomic_store_n(&g->active, next, __ATOMIC_RELEASE);
}

void InvalidateUplinkFlows(GNL2_Instance* in) {
  FC_InvalidateFlows(FC_INVAL_OVERLAY_MAC_ON_TUNNEL, in ? reinterpret_cast<uint64_t>(in->psName) : 0);
}

// The members of `d` into the group; true when the published active member
// changed.
bool Update(GNL2VtepGroup* g, const GNL2_VgData* d) {
  hxk_SpinlockLock(g->entryLock);
  const uint8_t count = static_cast<uint8_t>(d->count < GNL2_VG_MAX_MEMBERS ? d->count : GNL2_VG_MAX_MEMBERS);
  const uint8_t before = g->activeIdx;
  g->count = count;
  g->updateTime = hxk_GetTimerCycles();
  uint8_t idx = before;
  bool named = false;
  for (uint8_t i = 0; i < count; ++i) {
    g->members[i] = d->members[i];
    // If several members are marked active, the last one wins: with slots 1 and 3 marked, idx ends
    // at 3.
    if (d->members[i].state == GNL2_VG_STATE_ACTIVE) {
      idx = i;
      named = true;
    }
  }
  // Without an active member the slot published before stays, or the first;
  // a slot past the members kept now is no member at all.
  if (!named && (idx == GNL2_VG_NO_ACTIVE || idx >= count)) idx = 0;
  bool changed = false;
  // An empty group publishes nothing, which is a change if a member was published before.
  if (count == 0) {
    changed = g->active != nullptr;
    __atomic_store_n(&g->active, static_cast<GNL2_VgActive*>(nullptr), __ATOMIC_RELEASE);
    idx = GNL2_VG_NO_ACTIVE;
  } else if (g->active == nullptr || before == GNL2_VG_NO_ACTIVE || !SameMember(g->members[idx], *g->active)) {
    // Reached when nothing was active or when label, IP or MAC differ. If the same endpoint merely
    // moved from slot 0 to slot 2, the published copy still holds, the result is false and no
    // flows are dropped.
    Publish(g, idx);
    changed = true;
  }
  g->activeIdx = idx;
  SetFlag(g, GNL2_VG_UPDATED);
  hxk_SpinlockUnlock(g->entryLock);
  return changed;
}

// Out of the table: the table's reference goes; networks keep theirs.
void Remove(ozn_HashTable* table, GNL2VtepGroup* g) {
  // Once VALID is gone, GNL2_NetworkConnectVg refuses the group even if its lookup still found it.
  ClearFlag(g, GNL2_VG_VALID);
  SetFlag(g, GNL2_VG_DELETED);
  // The table's reference is tied to a successful unlink. Dropping it after a failed one could
  // free a group that networks still use.
  if (ozn_HashRcuRemove(table, &g->link) == HXK_OK) Unref(g);
}

int MarkStale(ozn_HashTable* t, ozn_HashRcuLink* l, void*) {
  GNL2_VgFullSyncSet(t, GNL2_CONTAINER(l, GNL2VtepGroup, link));
  return 1;
}
int RemoveStale(ozn_HashTable* t, ozn_HashRcuLink* l, void*) {
  auto* g = GNL2_CONTAINER(l, GNL2VtepGroup, link);
  if (HasFlag(g, GNL2_VG_STALE)) Remove(t, g);
  return 1;
}
int RemoveAny(ozn_HashTable* t, ozn_HashRcuLink* l, void*) {
  Remove(t, GNL2_CONTAINER(l, GNL2VtepGroup, link));
  return 1;
}

// The callback gets the embedded node and steps back by its offset to reach the group. The lock is
// destroyed here and not earlier, because a reader inside a read section may still take it.
void DestroyRcu(hxk_uint64* node) {
  auto* g = reinterpret_cast<GNL2VtepGroup*>(reinterpret_cast<char*>(node) - offsetof(GNL2VtepGroup, rcuLink));
  if (g->entryLock != nullptr) hxk_SpinlockDestroy(g->entryLock);
  GNL2_Free(g);
}

// Device dump record: label, attribute, mode, count, sync source (none),
// active index, ms since the last update, then 16 slots of label, IPv4,
// MAC, 4 zero bytes and state.
constexpr uint32_t kRecMemberOff = 17, kRecMemberLen = 19;
// The fixed part is 4+1+1+1+1+1+8 = 17 bytes and a slot 4+4+6+4+1 = 19, so a record has 17 + 16 *
// 19 = 321 bytes.
static_assert(kRecMemberOff + 16 * kRecMemberLen == GNL2_VTEP_GROUP_REC_LEN, "dump record");

void WriteRecord(GNL2VtepGroup* g, uint8_t* r) {
  std::memset(r, 0, GNL2_VTEP_GROUP_REC_LEN);
  std::memcpy(r, &g->label, 4);
  r[4] = g->attr;
  r[5] = static_cast<uint8_t>(g->mode);
  // Keeps count, active index and members consistent with each other. Label, attr and mode are
  // copied before it, since Update leaves them alone.
  hxk_SpinlockLock(g->entryLock);
  r[6] = g->count;
  r[8] = g->activeIdx;
  const uint64_t now = hxk_GetTimerCycles();
  const uint64_t ms = static_cast<uint64_t>(hxk_TimerTCToMS(static_cast<hxk_int64>(now - g->updateTime)));
  std::memcpy(r + 9, &ms, 8);
  for (uint8_t i = 0; i < g->count; ++i) {
    // Slot 2 starts at 17 + 2 * 19 = 55 and has its state at byte 73.
    uint8_t* m = r + kRecMemberOff + i * kRecMemberLen;
    std::memcpy(m, &g->members[i].label, 4);
    std::memcpy(m + 4, &g->members[i].ip, 4);
    std::memcpy(m + 8, g->members[i].mac, 6);
    m[18] = static_cast<uint8_t>(g->members[i].state);
  }
  hxk_SpinlockUnlock(g->entryLock);
}

}  // namespace

// Has to run before GNL2_FillVgMbrData, which checks its index against the count set here. Mode 0
// is stored as 1, the mode in which GNL2_VgMbrVtepStateUpdate may move the active member. Returns
// the capped count, so 40 members give 16.
uint32_t GNL2_FillVgData(GNL2_VgData* record, uint32_t label, uint8_t attr, uint8_t mode, uint32_t members) {
  std::memset(record, 0, sizeof *record);
  record->label = label;
  record->attr = attr;
  record->mode = mode == 0 ? 1 : mode;
  record->count = static_cast<uint8_t>(members < GNL2_VG_MAX_MEMBERS ? members : GNL2_VG_MAX_MEMBERS);
  return record->count;
}

int GNL2_FillVgMbrData(GNL2_VgData* record, uint32_t index, uint32_t ip, const uint8_t* mac, uint32_t label,
                       uint32_t attr, uint32_t state) {
  if (index >= record->count) return 0;
  GNL2_VgMember& m = record->members[index];
  m.label = label;
  m.ip = ip;
  std::memcpy(m.mac, mac, 6);
  m.attr = attr;
  m.state = state;
  return 1;
}

// A known label gets its new members in place, so networks that hold the group need not reconnect.
// For an unknown label the group is built completely before the insert makes it visible.
HXK_ReturnStatus GNL2_VgAdd(GNL2_Instance* in, const GNL2_VgData* d) {
  if (in == nullptr || in->vgTable == nullptr || d == nullptr) return HXK_BAD_PARAM;
  Rcu rcu;
  if (GNL2VtepGroup* g = Find(in, d->label)) {
    if (Update(g, d)) InvalidateUplinkFlows(in);
    // Without the stale mark the group survives GNL2_VgFullSyncEnd.
    ClearFlag(g, GNL2_VG_STALE);
    SetFlag(g, GNL2_VG_VALID);
    return HXK_OK;
  }
  auto* g = GNL2_New<GNL2VtepGroup>();
  if (g == nullptr) {
    GNL2_ERR(kNoMemory, "Failed to allocate memory for GNL2 VTEP Group");
    return kNoMemory;
  }
  const hxk_SpinlockCreateProps p = GNL2_SpinlockProps("gnl2_vg_entry", kEntryRank);
  if (hxk_SpinlockCreate(&p, &g->entryLock) != HXK_OK) {
    GNL2_ERR(kNoMemory, "Failed to create VTEP Group(%u) entry lock", d->label);
    // Freed at once, without a grace period: the group is not in the table yet, so no reader can
    // have it.
    GNL2_Free(g);
    return kNoMemory;
  }
  g->label = d->label;
  g->attr = d->attr;
  g->mode = d->mode == 0 ? 1 : d->mode;
  g->flags = GNL2_VG_VALID;
  g->activeIdx = GNL2_VG_NO_ACTIVE;
  Update(g, d);
  // This one reference is the table's. It is set before the insert, after which a network may find
  // the group and add its own.
  g->refCount.store(1);
  ClearFlag(g, GNL2_VG_STALE);
  ozn_HashRcuInsertTail(in->vgTable, &g->link);
  return HXK_OK;
}

HXK_ReturnStatus GNL2_VgAddWithMember(GNL2_Instance* in, uint32_t label, const GNL2VTEPDesc* member) {
  GNL2_VgData d;
  GNL2_FillVgData(&d, label, 0, 0, 1);
  GNL2_FillVgMbrData(&d, 0, member->ip, member->mac, member->label, static_cast<uint32_t>(member->encapType),
                     GNL2_VG_STATE_ACTIVE);
  return GNL2_VgAdd(in, &d);
}

// An unknown label is a success too, so a delete can be repeated.
HXK_ReturnStatus GNL2_VgDel(GNL2_Instance* in, uint32_t label) {
  Rcu rcu;
  if (GNL2VtepGroup* g = Find(in, label)) Remove(in->vgTable, g);
  return HXK_OK;
}

void GNL2_VgFullSyncSet(ozn_HashTable*, GNL2VtepGroup* g) { SetFlag(g, GNL2_VG_STALE); }

// First step of a mark and sweep. GNL2_VgAdd clears the mark of groups that are sent again, and
// GNL2_VgFullSyncEnd removes those still marked. With groups 1, 2 and 3 marked and 1 and 3 sent
// again, group 2 goes.
void GNL2_VgFullSyncStart(GNL2_Instance* in) {
  if (in == nullptr || in->vgTable == nullptr) return;
  Rcu rcu;
  ozn_HashRcuIterate(in->vgTable, MarkStale, nullptr);
}

void GNL2_VgFullSyncEnd(GNL2_Instance* in) {
  if (in == nullptr || in->vgTable == nullptr) return;
  Rcu rcu;
  ozn_HashRcuIterate(in->vgTable, RemoveStale, nullptr);
}

// Empties the table, yet a group that a network still holds lives until that network lets go of
// it.
void GNL2_VgCleanupByInstance(GNL2_Instance* in) {
  if (in == nullptr || in->vgTable == nullptr) return;
  Rcu rcu;
  ozn_HashRcuIterate(in->vgTable, RemoveAny, nullptr);
}

// The callback runs inside an RCU read section but without the groups' entry locks, and it cannot
// end the walk early.
void GNL2_VGForEachLocked(GNL2_Instance* in, GNL2_VgIterFn fn, void* data) {
  if (in == nullptr || in->vgTable == nullptr) return;
  struct Ctx {
    GNL2_VgIterFn fn;
    void* data;
  } c{fn, data};
  Rcu rcu;
  ozn_HashRcuIterate(
      in->vgTable,
      [](ozn_HashTable* t, ozn_HashRcuLink* l, void* arg) {
        auto* ctx = static_cast<Ctx*>(arg);
        ctx->fn(t, GNL2_CONTAINER(l, GNL2VtepGroup, link), ctx->data);
        return 1;
      },
      &c);
}

// ---- networks ----
// The callers hold the network's write lock.

HXK_ReturnStatus GNL2_NetworkConnectVg(GNL2_Network* n, uint32_t label) {
  // The read section spans the lookup and the added reference; otherwise the group could be freed
  // between the two.
  Rcu rcu;
  auto* held = static_cast<GNL2VtepGroup*>(n->vg);
  if (held != nullptr && held->label == label) return HXK_OK;
  // The old group is given up before the lookup, so an unknown new label leaves the network
  // without a group.
  if (held != nullptr) GNL2_NetworkDisconnectVg(n, 0, false);
  GNL2VtepGroup* g = Find(n->instance, label);
  if (g == nullptr || !HasFlag(g, GNL2_VG_VALID)) {
    GNL2_ERR(HXK_NOT_FOUND, "[network:%d switch:%s] Failed to add VTEP Group(%u)", int(n->networkID),
             n->instance ? n->instance->psName : "", label);
    return HXK_NOT_FOUND;
  }
  g->refCount.fetch_add(1);
  n->vgExpireMs = GNL2_NEVER;
  __atomic_store_n(&n->vg, static_cast<void*>(g), __ATOMIC_RELEASE);
  return HXK_OK;
}

// Label 0 stands for whatever group is held; another label has to match it. With `deferred` the
// group stays in use and gets a deadline, which GNL2_NetworkVgExpirationTimerCB acts on.
void GNL2_NetworkDisconnectVg(GNL2_Network* n, uint32_t label, bool deferred) {
  auto* g = static_cast<GNL2VtepGroup*>(n->vg);
  if (g == nullptr || (label != 0 && label != g->label)) return;
  if (deferred) {
    const int64_t now = GNL2_NowMs();
    // Comparing with the room left up to GNL2_NEVER avoids an overflowing sum. At now = 5000 and a
    // time of 60000 the deadline is 65000; a negative time gives no deadline.
    n->vgExpireMs = gnl2VTEPExpTime >= 0 && gnl2VTEPExpTime <= GNL2_NEVER - now ? now + gnl2VTEPExpTime : GNL2_NEVER;
    return;
  }
  // Cleared before the reference goes, so new readers cannot find the group. Those already inside
  // a read section are covered by the grace period.
  __atomic_store_n(&n->vg, static_cast<void*>(nullptr), __ATOMIC_RELEASE);
  n->vgExpireMs = GNL2_NEVER;
  Unref(g);
}

void GNL2_NetworkVgExpirationTimerCB(GNL2_Network* n) {
  GNL2_NetworkLockExcl(n);
  if (n->vg != nullptr && n->vgExpireMs != GNL2_NEVER && GNL2_NowMs() >= n->vgExpireMs)
    GNL2_NetworkDisconnectVg(n, 0, false);
  GNL2_NetworkUnlockExcl(n);
}

// ---- the data plane ----

HXK_ReturnStatus GNL2_VgMbrVtepStateUpdate(GNL2_Network* n, uint32_t groupLabel, uint32_t memberLabel) {
  GNL2_LOG(5, "Received VTEP Group state update (%d/%d)", int(groupLabel), int(memberLabel));
  // The network pointer is read here without taking the network's lock. The read section keeps the
  // group allocated even if the network disconnects meanwhile.
  Rcu rcu;
  auto* g = static_cast<GNL2VtepGroup*>(__atomic_load_n(&n->vg, __ATOMIC_ACQUIRE));
  if (g == nullptr) return HXK_NOT_FOUND;
  HXK_ReturnStatus st = HXK_OK;
  bool moved = false;
  hxk_SpinlockLock(g->entryLock);
  g->updateTime = hxk_GetTimerCycles();
  uint8_t found = GNL2_VG_NO_ACTIVE;
  for (uint8_t i = 0; i < g->count; ++i)
    if (g->members[i].label == memberLabel) {
      found = i;
      break;
    }
  const uint8_t before = g->activeIdx;
  // HXK_EXISTS tells the caller that the active member stayed as it was, here because the mode
  // does not allow a move, below because the member is already active.
  if (g->mode != 1) {
    st = HXK_EXISTS;
  } else if (found == GNL2_VG_NO_ACTIVE) {
    GNL2_LOG(3, "VTEP Group state update, no mbr found (%d/%d)", int(groupLabel), int(memberLabel));
    // A label that no member has withdraws the active member. GNL2_VgSwLookupTranslate then falls
    // back to the bridge entry.
    __atomic_store_n(&g->active, static_cast<GNL2_VgActive*>(nullptr), __ATOMIC_RELEASE);
    if (before < g->count) g->members[before].state = GNL2_VG_STATE_STANDBY;
    g->activeIdx = GNL2_VG_NO_ACTIVE;
    st = HXK_NOT_FOUND;
  } else if (found == before) {
    st = HXK_EXISTS;
  } else {
    GNL2_LOG(5, "VTEP Group state update (%d/%d/%d/%d)", int(groupLabel), int(memberLabel), int(before), int(found));
    // The bound skips an index that names no current member. With before = 0 and found = 2, slot 0
    // turns standby and slot 2 is published.
    if (before < g->count) g->members[before].state = GNL2_VG_STATE_STANDBY;
    g->members[found].state = GNL2_VG_STATE_ACTIVE;
    g->activeIdx = found;
    Publish(g, found);
    moved = true;
  }
  ClearFlag(g, GNL2_VG_UPDATED);
  hxk_SpinlockUnlock(g->entryLock);
  if (moved) InvalidateUplinkFlows(n->instance);
  return st;
}

GNL2_VgActive* GNL2_VgGetActiveMbr(GNL2VtepGroup* g) {
  return g ? __atomic_load_n(&g->active, __ATOMIC_ACQUIRE) : nullptr;
}

// Tries the published copy first, then the slots. It takes no entry lock, so an update running at
// the same time may or may not be seen.
bool GNL2_isInVg(GNL2_Network* n, uint32_t ip) {
  Rcu rcu;
  auto* g = static_cast<GNL2VtepGroup*>(__atomic_load_n(&n->vg, __ATOMIC_ACQUIRE));
  if (g == nullptr) return false;
  if (const GNL2_VgActive* a = GNL2_VgGetActiveMbr(g); a != nullptr && a->ip == ip) return true;
  const uint8_t count = __atomic_load_n(&g->count, __ATOMIC_RELAXED);
  for (uint8_t i = 0; i < count && i < GNL2_VG_MAX_MEMBERS; ++i)
    if (g->members[i].ip == ip) return true;
  return false;
}

// The group's active member takes precedence over the endpoint in the bridge entry. Bit 0x2 is set
// in `out` on the fallback path alone, and on HXK_NOT_FOUND the outputs stay unwritten.
HXK_ReturnStatus GNL2_VgSwLookupTranslate(GNL2_Network* n, GNL2_BridgeEntry* e, uint32_t* ip, uint8_t* mac,
                                          GNL2_VTEPXlate* out) {
  {
    Rcu rcu;
    auto* g = static_cast<GNL2VtepGroup*>(__atomic_load_n(&n->vg, __ATOMIC_ACQUIRE));
    if (const GNL2_VgActive* a = GNL2_VgGetActiveMbr(g)) {
      *ip = a->ip;
      std::memcpy(mac, a->mac, 6);
      return HXK_OK;
    }
  }
  if (e->vtepIP == 0 || e->vtepIP == 0xffffffffu) return HXK_NOT_FOUND;
  *ip = e->vtepIP;
  std::memcpy(mac, e->nextHopMac, 6);
  if (out) out->flags |= 0x2;
  return HXK_OK;
}

// Writes one record for a network, or as many whole records as fit for an instance: a room of 1000
// bytes takes 3 records, 963 bytes, and the walk stops at the fourth.
uint32_t GNL2_VgDumpRecords(GNL2_Instance* in, GNL2_Network* n, uint8_t* out, uint32_t room) {
  if (n != nullptr) {
    auto* g = static_cast<GNL2VtepGroup*>(__atomic_load_n(&n->vg, __ATOMIC_ACQUIRE));
    if (g == nullptr || room < GNL2_VTEP_GROUP_REC_LEN) return 0;
    WriteRecord(g, out);
    return 1;
  }
  struct Ctx {
    uint8_t* out;
    uint32_t room;
    uint32_t count;
  } c{out, room, 0};
  if (in == nullptr || in->vgTable == nullptr) return 0;
  ozn_HashRcuIterate(
      in->vgTable,
      [](ozn_HashTable*, ozn_HashRcuLink* l, void* arg) {
        auto* ctx = static_cast<Ctx*>(arg);
        if (ctx->room < GNL2_VTEP_GROUP_REC_LEN) return 0;
        WriteRecord(GNL2_CONTAINER(l, GNL2VtepGroup, link), ctx->out);
        ctx->out += GNL2_VTEP_GROUP_REC_LEN;
        ctx->room -= GNL2_VTEP_GROUP_REC_LEN;
        ++ctx->count;
        return 1;
      },
      &c);
  return c.count;
}

HXK_ReturnStatus GNL2_VgModuleInit() {
  HXK_ReturnStatus st = OZN_RCUDeferredCallRegister(gnl2ModuleID, DestroyRcu, &gVgFreeCall);
  if (st != HXK_OK) {
    // A failed registration may still have left an id, which is given back so that the variable
    // ends at OZN_RCU_CALL_NONE.
    if (gVgFreeCall != OZN_RCU_CALL_NONE) OZN_RCUDeferredCallUnregister(gVgFreeCall);
    gVgFreeCall = OZN_RCU_CALL_NONE;
  }
  return st;
}

void GNL2_VgModuleCleanup() {
  if (gVgFreeCall != OZN_RCU_CALL_NONE) OZN_RCUDeferredCallUnregister(gVgFreeCall);
  gVgFreeCall = OZN_RCU_CALL_NONE;
}
