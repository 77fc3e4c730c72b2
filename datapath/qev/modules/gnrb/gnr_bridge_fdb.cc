// Bridge forwarding tables: entries from preallocated chunks of 512 (at most
// 4096 a table), chained in buckets chosen by the MAC's last three bytes.
// An instance's table is keyed by MAC alone, a network's by MAC, VLAN and
// VNI. Learning refreshes or moves an entry, ageing drops the idle ones,
// and the move hold keeps a MAC that just moved from flapping back.
#include <arpa/inet.h>

#include "gnr_bridge.h"
#include "gnr_bridge_filter.h"
#include "gnr_bridge_sync.h"

uint8_t bridgeUplinkFilterEnable = 0;

namespace {

// XOR of three bytes, so 0 to 255: for 00:50:56:12:34:56, 0x12 ^ 0x34 = 0x26 and 0x26 ^ 0x56 =
// 0x70, bucket 112. VLAN and VNI play no part, so one MAC on several VLANs shares a chain.
uint32_t BucketOf(const uint8_t mac[6]) { return static_cast<uint32_t>(mac[3] ^ mac[4] ^ mac[5]); }
// The lowest bit of the first byte marks a group address, broadcast included. Such an address is
// no valid source, and the learn functions do not store it.
bool IsMulticast(const uint8_t mac[6]) { return (mac[0] & 1) != 0; }

// The peer hears of a change on the sync channel; the control plane of an
// entry on the uplink side: nothing.
void AnnounceToPeer(BridgeInstance* inst, const BridgeFdbEntry* e, bool add) {
  // The sync call takes 0 for an add and 1 for a delete. Without an instance there is no peer to
  // tell.
  if (inst != nullptr) BridgeSyncFdbEntry(add ? 0 : 1, inst, e);
}
void ReportToControlPlane(const BridgeFdbEntry*) {}

bool ShouldAnnounce(const BridgeInstance* inst, uint8_t flags) {
  return !(flags & kFdbStatic) && inst != nullptr && inst->haState == kHaActive;
}
bool StandbyRefuses(const BridgeInstance* inst, uint8_t flags) {
  // On standby, non-static learning from traffic is skipped and the learn functions answer HXK_OK;
  // peer entries come in through LearnRemoteLocked, which does not ask here.
  return !(flags & kFdbStatic) && inst != nullptr && inst->haState == kHaStandby;
}

// Does not check the limit on chunks: TakeEntry does so before calling, and BridgeFdbInfoInit
// calls it on an empty table.
HXK_ReturnStatus AddChunk(BridgeFdbTable* t) {
  auto* c = static_cast<BridgeFdbEntry*>(GNR_Align(kFdbChunkEntries * sizeof(BridgeFdbEntry)));
  if (c == nullptr) return HXK_NO_MEMORY;
  std::memset(static_cast<void*>(c), 0, kFdbChunkEntries * sizeof(BridgeFdbEntry));
  t->chunk[t->chunks++] = c;
  // Pushed one by one, so the chunk's last entry goes out first.
  for (uint32_t i = 0; i < kFdbChunkEntries; ++i) {
    c[i].next = t->freeHead;
    t->freeHead = &c[i];
  }
  t->freeCount += kFdbChunkEntries;
  return HXK_OK;
}

// Under the exclusive lock.
BridgeFdbEntry* TakeEntry(BridgeFdbTable* t, HXK_ReturnStatus* st) {
  // The table grows one chunk at a time when the free list runs dry. At 4096 / 512 = 8 chunks the
  // next take fails with HXK_LIMIT_EXCEEDED; both kinds of failure are counted.
  if (t->freeHead == nullptr) {
    if (t->chunks >= kFdbMaxChunks) {
      t->stat[kFdbAllocFail]++;
      *st = HXK_LIMIT_EXCEEDED;
      return nullptr;
    }
    if ((*st = AddChunk(t)) != HXK_OK) {
      t->stat[kFdbAllocFail]++;
      return nullptr;
    }
  }
  BridgeFdbEntry* e = t->freeHead;
  t->freeHead = e->next;
  t->freeCount--;
  *st = HXK_OK;
  return e;
}

// e->mac must be set already, since it picks the bucket. New entries go in front, so a MAC just
// added is found in few steps.
void PushHead(BridgeFdbTable* t, BridgeFdbEntry* e) {
  BridgeFdbTable::Bucket& b = t->bucket[BucketOf(e->mac)];
  e->next = b.head;
  b.head = e;
  if (b.tail == nullptr) b.tail = e;
}

// Unlinks e, whose predecessor in its chain is prev, and frees it.
void UnlinkAndFree(BridgeFdbTable* t, BridgeFdbEntry* prev, BridgeFdbEntry* e) {
  // Worked out before the memset below wipes the MAC.
  BridgeFdbTable::Bucket& b = t->bucket[BucketOf(e->mac)];
  (prev != nullptr ? prev->next : b.head) = e->next;
  if (b.tail == e) b.tail = prev;
  std::memset(static_cast<void*>(e), 0, sizeof *e);
  // next now belongs to the free list, so a caller walking the chain has to read it before this
  // call.
  e->next = t->freeHead;
  t->freeHead = e;
  t->freeCount++;
}

// A network table's key: a VNI of 0 matches any entry's.
bool KeyMatches(const BridgeFdbEntry* e, const uint8_t mac[6], uint16_t vlan, uint32_t vni) {
  // When a MAC and VLAN are stored under two VNIs, a search with VNI 0 finds the entry nearer the
  // head, the one added later.
  return std::memcmp(e->mac, mac, 6) == 0 && e->vlan == vlan && (vni == 0 || FdbVni(e) == vni);
}

// The chain's entry that matches, its predecessor in *prev; the entries
// passed over are counted once a search.
template <typename Match>
BridgeFdbEntry* FindIn(BridgeFdbTable* t, const uint8_t mac[6], BridgeFdbEntry** prev, Match match,
                       uint64_t* stepsOut = nullptr) {
  BridgeFdbEntry* p = nullptr;
  uint64_t steps = 0;
  BridgeFdbEntry* e = t->bucket[BucketOf(mac)].head;
  // Counts the entries passed over: a hit at the head costs 0, a hit on the third entry 2, and a
  // miss the length of the chain.
  for (; e != nullptr && !match(e); p = e, e = e->next) steps++;
  if (steps != 0) t->stat[kFdbChainSteps] += steps;
  // *prev is null for a hit at the head and is left alone on a miss.
  if (e != nullptr && prev != nullptr) *prev = p;
  if (stepsOut != nullptr) *stepsOut = steps;
  return e;
}

BridgeFdbEntry* FindKey(BridgeFdbTable* t, const uint8_t mac[6], uint16_t vlan, uint32_t vni, BridgeFdbEntry** prev,
                        uint64_t* steps = nullptr) {
  return FindIn(
      t, mac, prev, [&](const BridgeFdbEntry* e) { return KeyMatches(e, mac, vlan, vni); }, steps);
}

BridgeFdbEntry* FindMac(BridgeFdbTable* t, const uint8_t mac[6], BridgeFdbEntry** prev, uint64_t* steps = nullptr) {
  return FindIn(
      t, mac, prev, [mac](const BridgeFdbEntry* e) { return std::memcmp(e->mac, mac, 6) == 0; }, steps);
}

// Every exclusive hold of a table's lock goes through here.
void WriteLock(BridgeFdbTable* t) {
  GnrWriteLock(t->lock);
  // Learn compares this count across its two locks to tell whether a pointer it found is still
  // good. A writer that did not raise it would let Learn use an entry that has been freed.
  t->writes++;
}

// Atomic because learners refresh the time under the shared lock, several at once. Relaxed is
// enough, as nothing else is ordered by it.
uint64_t LastSeen(const BridgeFdbEntry* e) { return __atomic_load_n(&e->lastSeen, __ATOMIC_RELAXED); }
void Touch(BridgeFdbEntry* e, uint64_t now) { __atomic_store_n(&e->lastSeen, now, __ATOMIC_RELAXED); }

// Needs the exclusive lock and a search that found nothing, since it does not look for a
// duplicate. announce is false for what the peer told, so an entry is not sent back to where it
// came from.
HXK_ReturnStatus NewEntry(BridgeInstance* inst, BridgeFdbTable* t, const uint8_t mac[6], uint16_t vlan,
                          uint32_t portId, uint32_t vni, uint8_t flags, BridgeNetwork* net, bool announce,
                          uint64_t now) {
  HXK_ReturnStatus st = HXK_OK;
  BridgeFdbEntry* e = TakeEntry(t, &st);
  if (e == nullptr) return st;
  std::memcpy(e->mac, mac, 6);
  e->vlan = vlan;
  FdbSet(e, vni, flags);
  e->portId = portId;
  e->network = net;
  e->lastSeen = now;
  PushHead(t, e);
  t->stat[kFdbAdded]++;
  if (flags & kFdbUplink) ReportToControlPlane(e);
  if (announce && ShouldAnnounce(inst, flags)) AnnounceToPeer(inst, e, true);
  return HXK_OK;
}

// An instance-table hit learned again: whether it moved.
bool UpdateByMac(BridgeFdbEntry* e, uint16_t vlan, uint32_t portId, uint32_t vni, uint8_t flags, BridgeNetwork* net,
                 BridgeFdbTable* t) {
  const uint8_t old = FdbFlags(e);
  bool changed = false;
  if (!(old & kFdbStatic)) {
    e->portId = portId;
    // A change of port alone is stored but is not a move, so the caller does not announce it; a
    // change of side, VNI or VLAN is.
    if ((old & kFdbUplink) != (flags & kFdbUplink) || FdbVni(e) != vni || e->vlan != vlan) {
      e->vlan = vlan;
      e->network = net;
      // Flags other than the uplink bit are kept here. A peer entry on the uplink side that is now
      // learned on a local port loses kFdbUplink in this step and kFdbPeer in the last one.
      FdbSet(e, vni, static_cast<uint8_t>((old & ~kFdbUplink) | (flags & kFdbUplink)));
      if (flags & kFdbUplink) ReportToControlPlane(e);
      t->stat[kFdbMoved]++;
      changed = true;
    }
  }
  // A local learn ends an entry the peer told of.
  FdbSet(e, FdbVni(e), static_cast<uint8_t>((FdbFlags(e) & ~kFdbPeer) | (flags & kFdbStatic)));
  return changed;
}

bool SameAsLearned(const BridgeFdbEntry* e, uint16_t vlan, uint32_t portId, uint32_t vni, uint8_t flags) {
  const uint8_t f = FdbFlags(e);
  // Sends a peer entry to the exclusive path even when its place is unchanged, because UpdateByMac
  // has to clear the peer mark.
  if (f & kFdbPeer) return false;
  if (f & kFdbStatic) return (flags & kFdbStatic) != 0;
  return e->portId == portId && e->vlan == vlan && FdbVni(e) == vni && (f & kFdbUplink) == (flags & kFdbUplink) &&
         !(flags & kFdbStatic);
}

}  // namespace

uint64_t BridgeNow() { return hxk_TimerMonotonicCounter(); }
uint64_t BridgeCyclesPerSec() { return gnrMonotonicCounterFrequency; }

HXK_ReturnStatus BridgeFdbInfoInit(BridgeFdbTable* t) {
  std::memset(static_cast<void*>(t), 0, sizeof *t);
  t->lock = kNoLock;
  HXK_ReturnStatus st = GnrCreateRWLock("gnr_bridge_fdb", kRankBridgeFdb, &t->lock);
  if (st != HXK_OK) return HXK_NO_RESOURCES;
  // With the first chunk made here, the first 512 entries need no allocation.
  if ((st = AddChunk(t)) != HXK_OK) {
    GnrDestroyRWLock(&t->lock);
    return st;
  }
  // Kept in counter ticks, seconds times ticks per second, so that it adds directly to lastSeen.
  t->ageing = kFdbDefaultAgeingSec * BridgeCyclesPerSec();
  return HXK_OK;
}

// Entries belong to their chunks, so freeing the chunks frees used and free entries alike. No lock
// is taken: the table must be out of use.
void BridgeFdbInfoDestroy(BridgeFdbTable* t) {
  for (uint32_t i = 0; i < t->chunks; ++i) GNR_Free(t->chunk[i]);
  t->chunks = 0;
  t->freeHead = nullptr;
  for (auto& b : t->bucket) b = {};
  if (t->lock != kNoLock) GnrDestroyRWLock(&t->lock);
}

// The caller holds the table's lock, shared or exclusive, and the entry is good only while it
// does.
BridgeFdbEntry* BridgeLookupFdbEntryByMac(BridgeFdbTable* t, const uint8_t mac[6]) {
  BridgeFdbEntry* e = FindMac(t, mac, nullptr);
  if (e != nullptr) t->stat[kFdbByMacHits]++;
  return e;
}

namespace {

// A hit that needs no change is refreshed under the shared lock (the
// common case, a known MAC seen where it was); anything else is found
// again under the exclusive lock and updated, or made.
template <typename Find, typename Same, typename Update, typename Make>
HXK_ReturnStatus Learn(BridgeFdbTable* t, uint64_t now, Find find, Same same, Update update, Make make) {
  GnrReadLock(t->lock);
  // Read under the shared lock together with the search, so it names the state of the table that e
  // was found in.
  const uint64_t seen = t->writes;
  uint64_t steps = 0;
  BridgeFdbEntry* e = find(&steps);
  if (e != nullptr && same(e)) {
    t->stat[kFdbByMacHits]++;
    Touch(e, now);
    GnrReadUnlock(t->lock);
    return HXK_OK;
  }
  GnrReadUnlock(t->lock);
  // Another thread may have added, moved or freed the entry between the locks. If seen was 7 and
  // writes is still 7, e is still right and writes becomes 8; if it is already 8, the search is
  // repeated. So two threads learning one new MAC do not add it twice: the later one finds the
  // earlier one's entry and updates it.
  GnrWriteLock(t->lock);
  // No writer in between: the second search would walk the same chain to
  // the same end, and is counted as if it had.
  if (t->writes++ == seen)
    t->stat[kFdbChainSteps] += steps;
  else
    e = find(nullptr);
  HXK_ReturnStatus st = HXK_OK;
  if (e != nullptr) {
    t->stat[kFdbByMacHits]++;
    Touch(e, now);
    update(e);
  } else {
    st = make(now);
  }
  GnrWriteUnlock(t->lock);
  return st;
}

}  // namespace

// The instance table has one entry for a MAC, so the same MAC seen on another VLAN or VNI moves
// that entry.
HXK_ReturnStatus BridgeLearnFdbEntryByMac(BridgeInstance* inst, BridgeFdbTable* t, const uint8_t mac[6],
                                          uint16_t vlan, uint32_t portId, uint32_t vni, uint8_t flags,
                                          BridgeNetwork* net) {
  if (StandbyRefuses(inst, flags)) return HXK_OK;
  if (IsMulticast(mac)) return HXK_BAD_PARAM;
  return Learn(
      t, BridgeNow(), [&](uint64_t* steps) { return FindMac(t, mac, nullptr, steps); },
      [&](const BridgeFdbEntry* e) { return SameAsLearned(e, vlan, portId, vni, flags) && e->network == net; },
      [&](BridgeFdbEntry* e) {
        if (UpdateByMac(e, vlan, portId, vni, flags, net, t) && ShouldAnnounce(inst, flags)) AnnounceToPeer(inst, e, true);
      },
      [&](uint64_t now) { return NewEntry(inst, t, mac, vlan, portId, vni, flags, net, true, now); });
}

HXK_ReturnStatus BridgeLearnFdbEntry(BridgeInstance* inst, BridgeFdbTable* t, const uint8_t mac[6], uint16_t vlan,
                                     uint32_t portId, uint32_t vni, uint8_t flags) {
  return BridgeLearnFdbEntryAt(inst, t, mac, vlan, portId, vni, flags, BridgeNow());
}

// The VLAN and VNI are part of the key here, so a MAC on a second VLAN gets a second entry and is
// no move. The time is passed in, so a run of learns can share one reading of the clock.
HXK_ReturnStatus BridgeLearnFdbEntryAt(BridgeInstance* inst, BridgeFdbTable* t, const uint8_t mac[6], uint16_t vlan,
                                       uint32_t portId, uint32_t vni, uint8_t flags, uint64_t now) {
  if (StandbyRefuses(inst, flags)) return HXK_OK;
  if (IsMulticast(mac)) return HXK_BAD_PARAM;
  const uint8_t side = flags & kFdbUplink;
  return Learn(
      t, now, [&](uint64_t* steps) { return FindKey(t, mac, vlan, vni, nullptr, steps); },
      [&](const BridgeFdbEntry* e) { return e->portId == portId && (FdbFlags(e) & kFdbUplink) == side; },
      [&](BridgeFdbEntry* e) {
        const uint8_t f = FdbFlags(e);
        // A static entry keeps its port and side; Learn has already refreshed its time.
        if (f & kFdbStatic) return;
        e->portId = portId;
        // A new port on the same side is stored, but is neither counted as a move nor announced.
        if ((f & kFdbUplink) == side) return;
        FdbSet(e, FdbVni(e), static_cast<uint8_t>((f & ~kFdbUplink) | side));
        t->stat[kFdbMoved]++;
        if (ShouldAnnounce(inst, flags)) AnnounceToPeer(inst, e, true);
      },
      [&](uint64_t now) { return NewEntry(inst, t, mac, vlan, portId, vni, flags, nullptr, true, now); });
}

namespace {

// Under the exclusive lock.
HXK_ReturnStatus LearnRemoteLocked(BridgeInstance* inst, BridgeFdbTable* t, const uint8_t mac[6], uint16_t vlan,
                                   uint32_t portId, uint32_t vni, BridgeNetwork* net, uint64_t now) {
  BridgeFdbEntry* e = FindMac(t, mac, nullptr);
  if (e == nullptr) return NewEntry(inst, t, mac, vlan, portId, vni, kFdbPeer | kFdbUplink, net, false, now);
  Touch(e, now);
  if (!(FdbFlags(e) & kFdbStatic)) {
    e->portId = portId;
    e->vlan = vlan;
    e->network = net;
    // The flags are replaced, not merged, so an entry learned here becomes the peer's. Nothing is
    // announced, which keeps the news from going back to the peer.
    FdbSet(e, vni, kFdbPeer | kFdbUplink);
    t->stat[kFdbMoved]++;
  }
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus BridgeLearnRemoteFdbEntryByMac(BridgeInstance* inst, BridgeFdbTable* t, const uint8_t mac[6],
                                                uint16_t vlan, uint32_t portId, uint32_t vni, BridgeNetwork* net) {
  if (IsMulticast(mac)) return HXK_BAD_PARAM;
  WriteLock(t);
  const HXK_ReturnStatus st = LearnRemoteLocked(inst, t, mac, vlan, portId, vni, net, BridgeNow());
  GnrWriteUnlock(t->lock);
  return st;
}

// Peer entries are never aged and never held (port id 0), so one reading
// of the clock for a run of microseconds changes no outcome.
void BridgeLearnRemoteFdbRecords(BridgeInstance* inst, BridgeFdbTable* t, const BridgeSyncRecord* rec, uint32_t n) {
  WriteLock(t);
  const uint64_t now = BridgeNow();
  for (uint32_t i = 0; i < n; ++i) {
    const BridgeSyncRecord& r = rec[i];
    // A multicast record is skipped and the rest goes on. The mask keeps the VNI's 24 bits:
    // 0x01001389 becomes 0x1389, which is 5001. The entry gets port 0 and no network, which also
    // keeps BridgeFRPFilter from holding it.
    if (!IsMulticast(r.mac))
      LearnRemoteLocked(inst, t, r.mac, ntohs(r.vlan), 0, ntohl(r.vni) & 0xffffffu, nullptr, now);
  }
  GnrWriteUnlock(t->lock);
}

HXK_ReturnStatus BridgeDeleteFdbEntry(BridgeInstance* inst, BridgeFdbTable* t, const uint8_t mac[6], uint16_t vlan,
                                      uint32_t vni, uint8_t keepStatic, uint8_t sync) {
  WriteLock(t);
  BridgeFdbEntry* prev = nullptr;
  BridgeFdbEntry* e = FindKey(t, mac, vlan, vni, &prev);
  // An unknown key and a static entry spared by keepStatic both leave the table as it was, and the
  // call still answers HXK_OK.
  if (e != nullptr && !(keepStatic && (FdbFlags(e) & kFdbStatic))) {
    // Sent before the unlink, which zeroes the entry. With sync 0 the peer is not told.
    if (sync) AnnounceToPeer(inst, e, false);
    ReportToControlPlane(e);
    UnlinkAndFree(t, prev, e);
  }
  GnrWriteUnlock(t->lock);
  return HXK_OK;
}

namespace {

// Frees every entry keep does not keep; aged entries are counted.
template <typename Drop>
void Sweep(BridgeFdbTable* t, Drop drop) {
  // An entry goes when drop returns true. drop runs under the exclusive lock and must not take it
  // again. In a chain A, B, C where B goes, prev stays at A, so A is linked to C and is still C's
  // predecessor in the next round.
  WriteLock(t);
  for (uint32_t i = 0; i < kFdbBuckets; ++i) {
    BridgeFdbEntry* prev = nullptr;
    for (BridgeFdbEntry* e = t->bucket[i].head; e != nullptr;) {
      BridgeFdbEntry* next = e->next;
      if (drop(e))
        UnlinkAndFree(t, prev, e);
      else
        prev = e;
      e = next;
    }
  }
  GnrWriteUnlock(t->lock);
}

}  // namespace

// Static entries go too. Entries hold a bare pointer to the network, which BridgeFRPFilter
// follows, so this has to run before the network is freed.
void BridgeDeleteFdbOnNetwork(BridgeInstance* inst, BridgeFdbTable* t, BridgeNetwork* net) {
  Sweep(t, [&](BridgeFdbEntry* e) {
    if (e->network != net) return false;
    AnnounceToPeer(inst, e, false);
    return true;
  });
}

// Drops learned entries, the peer's included, and keeps static ones; the peer is not told.
void BridgeResetInstanceMacHashTable(BridgeInstance* inst) {
  Sweep(&inst->fdb, [](BridgeFdbEntry* e) { return !(FdbFlags(e) & kFdbStatic); });
}

void BridgeResetInstanceMacHashTableOnNetwork(BridgeInstance* inst, BridgeNetwork* net) {
  Sweep(&inst->fdb, [net](BridgeFdbEntry* e) { return e->network == net && !(FdbFlags(e) & kFdbStatic); });
}

uint32_t BridgeDumpFdb(BridgeFdbTable* t, BridgeFdbEntry* out, uint32_t max) {
  uint32_t n = 0;
  GnrReadLock(t->lock);
  for (uint32_t i = 0; i < kFdbBuckets && n < max; ++i)
    for (BridgeFdbEntry* e = t->bucket[i].head; e != nullptr && n < max; e = e->next) {
      out[n] = *e;
      // Read again atomically, because learners may refresh the time while this shared lock is
      // held.
      out[n].lastSeen = LastSeen(e);
      out[n++].next = nullptr;
    }
  GnrReadUnlock(t->lock);
  return n;
}

uint32_t BridgeDumpFdbLearnedHere(BridgeFdbTable* t, BridgeSyncRecord* out, uint32_t max) {
  uint32_t n = 0;
  GnrReadLock(t->lock);
  for (uint32_t i = 0; i < kFdbBuckets && n < max; ++i)
    for (BridgeFdbEntry* e = t->bucket[i].head; e != nullptr && n < max; e = e->next) {
      // Leaves what was learned here from traffic; the peer's own entries are not offered back to
      // it.
      if (FdbFlags(e) & (kFdbStatic | kFdbLifMac | kFdbPeer)) continue;
      BridgeSyncRecord& r = out[n++];
      std::memcpy(r.mac, e->mac, 6);
      // Network byte order, which BridgeLearnRemoteFdbRecords undoes when it reads such records.
      r.vlan = htons(e->vlan);
      r.vni = htonl(FdbVni(e));
      r.portId = htonl(e->portId);
    }
  GnrReadUnlock(t->lock);
  return n;
}

void BridgeAgeingTimerCB(BridgeInstance* inst) {
  BridgeFdbTable* t = &inst->fdb;
  const uint64_t now = BridgeNow();
  Sweep(t, [&](BridgeFdbEntry* e) {
    // With an ageing of 300 ticks and an entry last seen at 1000, it stays at 1300 and goes at
    // 1301. The sum matters: now is read before Sweep has the lock, so an entry may have been
    // refreshed after it, and now - lastSeen would wrap to a huge age.
    if ((FdbFlags(e) & (kFdbStatic | kFdbPeer)) || e->lastSeen + t->ageing >= now) return false;
    AnnounceToPeer(inst, e, false);
    ReportToControlPlane(e);
    t->stat[kFdbAged]++;
    return true;
  });
}

// Returns 1 to drop the frame and 0 to let it pass. Multicast sources, MACs not in the table and
// entries without a network that has its hold enabled pass.
int BridgeFRPFilter(BridgeInstance* inst, const uint8_t src[6], uint16_t vlan, uint32_t vni, bool fromUplink) {
  if (IsMulticast(src)) return 0;
  BridgeFdbTable* t = &inst->fdb;
  const uint64_t now = BridgeNow();
  int drop = 0;
  GnrReadLock(t->lock);
  BridgeFdbEntry* e = BridgeLookupFdbEntryByMac(t, src);
  BridgeNetwork* net = e != nullptr ? e->network : nullptr;
  if (net != nullptr && net->holdEnabled && e->portId != 0) {
    // With lastSeen 1000 and a holdTime of 50, the entry is held at 1040 and no longer at 1050.
    const bool held = LastSeen(e) + net->holdTime > now;
    if (e->vlan == vlan && FdbVni(e) == vni) {
      // Same VLAN and VNI: only a frame from the uplink for a MAC held on the local side is
      // dropped, as happens when a frame comes back by another path.
      if (!(FdbFlags(e) & kFdbUplink) && fromUplink && held) {
        net->fdb.stat[kFdbSameNetHoldDrops]++;
        drop = 1;
      }
    } else if (held) {
      // Seen under another VLAN or VNI during the hold, from either side. The drop is counted on
      // the network the entry belongs to, not on the instance's table.
      net->fdb.stat[kFdbMovedHoldDrops]++;
      drop = 1;
    }
  }
  GnrReadUnlock(t->lock);
  return drop;
}

void BridgeSetUplinkFilterEnable(uint8_t on) { bridgeUplinkFilterEnable = on; }

// ---- a filter's port (gnr_bridge_filter) ----
BridgeFdbEntry* BridgeLookupFdbEntry(BridgeFdbTable* t, const uint8_t mac[6], uint16_t vlan, uint32_t vni) {
  // The caller holds the table's lock while it uses the entry. A VNI of 0 matches the first entry
  // with the MAC and VLAN.
  BridgeFdbEntry* e = FindKey(t, mac, vlan, vni, nullptr);
  if (e != nullptr) t->stat[kFdbLookupHits]++;
  return e;
}

// Static entries on the port go too, and the peer is not told.
void BridgeRemoveFdbEntriesByPort(BridgePort* port) {
  const uint32_t id = port->portId;
  Sweep(&port->network->fdb, [id](BridgeFdbEntry* e) { return e->portId == id; });
}

// Walks the whole table, as there is no index by port. The number may be out of date once the lock
// is released, so BridgeGetFdbMacsByPort checks its own limit.
uint32_t BridgeCountFdbMacsByPort(BridgePort* port) {
  BridgeFdbTable* t = &port->network->fdb;
  uint32_t n = 0;
  GnrReadLock(t->lock);
  for (uint32_t i = 0; i < kFdbBuckets; ++i)
    for (BridgeFdbEntry* e = t->bucket[i].head; e != nullptr; e = e->next) n += e->portId == port->portId;
  GnrReadUnlock(t->lock);
  return n;
}

HXK_ReturnStatus BridgeGetFdbMacsByPort(BridgePort* port, BridgeSavedRecord* out, uint32_t max, uint32_t* count) {
  BridgeFdbTable* t = &port->network->fdb;
  HXK_ReturnStatus st = HXK_OK;
  uint32_t n = 0;
  GnrReadLock(t->lock);
  for (uint32_t i = 0; i < kFdbBuckets && st == HXK_OK; ++i)
    for (BridgeFdbEntry* e = t->bucket[i].head; e != nullptr; e = e->next) {
      if (e->portId != port->portId) continue;
      // Reached only when one more entry matches, so exactly max matches still give HXK_OK. On
      // HXK_LIMIT_EXCEEDED the first max records are filled in and *count is max.
      if (n == max) {
        st = HXK_LIMIT_EXCEEDED;
        break;
      }
      BridgeSavedRecord r{};
      std::memcpy(r.mac, e->mac, 6);
      r.vlan = e->vlan;
      const uint32_t vni = FdbVni(e);
      // Stored low byte first: 5001, 0x001389, becomes 0x89, 0x13, 0x00.
      r.vni[0] = static_cast<uint8_t>(vni);
      r.vni[1] = static_cast<uint8_t>(vni >> 8);
      r.vni[2] = static_cast<uint8_t>(vni >> 16);
      r.flags = FdbFlags(e);
      // Only the keyed bytes: the rest of the record is left as it was.
      std::memcpy(static_cast<void*>(&out[n++]), &r, offsetof(BridgeSavedRecord, unused));
    }
  GnrReadUnlock(t->lock);
  *count = n;
  return st;
}
