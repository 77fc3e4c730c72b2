// A LIF's neighbour tables: entries found by address in 32 buckets, the
// instance's entry limit, creation by kind (static, resolution, restored),
// deletion with the hold queue and waiters, clearing, destruction, the
// waiters of a resolution and the dump. Timers are gnr_arp_timer.
#include <cstdio>

#include "gnr_int.h"
#include "hxk/pkt.h"

namespace {

// Taken from the expiry timer's own constant, so the seconds left that Letters prints count down
// to the same moment the timer uses.
constexpr uint64_t kMinutes10 = kArpExpirySec;

// Steps back from the embedded link to its entry. Valid only for links that sit in an entry; a
// bucket's head is a bare link, which is why the walks stop at it before converting.
GnrArpEntry* OfLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrArpEntry*>(reinterpret_cast<char*>(l) - offsetof(GnrArpEntry, link));
}
GnrArpProxyInfo* OfWaiter(ozn_ListLink* l) {
  return reinterpret_cast<GnrArpProxyInfo*>(reinterpret_cast<char*>(l) - offsetof(GnrArpProxyInfo, link));
}

size_t AddrLen(uint32_t family) { return family == kArpFamilyV6 ? 16 : 4; }

uint32_t BucketOf(const GnrArpTable* t, const uint8_t* addr, size_t len) {
  uint32_t h = 0;
  for (size_t i = 0; i < len; ++i) h ^= addr[i];
  return h & t->mask;
}

bool SameAddr(const GnrArpEntry* e, const uint8_t* addr, size_t len) { return std::memcmp(e->addr, addr, len) == 0; }

// The family stored in the entry picks the table, so it has to be set before anything deletes the
// entry through GnrArpDeleteEntry.
GnrArpTable* TableOf(GnrLif* lif, const GnrArpEntry* e) {
  return e->family == kArpFamilyV6 ? &lif->arp6 : &lif->arp;
}

// The address as the logs show it.
const char* AddrText(uint32_t family, const uint8_t* addr, char* buf, size_t n) {
  if (family == kArpFamilyV6) return inet_ntop(AF_INET6, addr, buf, static_cast<socklen_t>(n));
  snprintf(buf, n, "%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
  return buf;
}

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

// Counts one entry on the instance unless that passes its limit; the
// limit is computed in 32 bits, so 0 means none.
bool CountEntry(GnrInstance* inst) {
  uint64_t prev = inst->arpEntryCount.fetch_add(1);
  // fetch_add returns the count before this entry. With a limit of 4, a previous count of 3 passes
  // as the fourth entry and 4 is refused. A limit of 0 wraps to 0xffffffff, which no 32-bit count
  // exceeds.
  if (static_cast<uint32_t>(prev) > inst->tun.maxArpEntries - 1u) {
    // The add is taken back, so a refused entry leaves the count as it was.
    inst->arpEntryCount.fetch_sub(1);
    GNR_LOG(2, "INST:[I:0x%x] Exceeded ARP entries for instance!! Currently %u", inst->id,
            static_cast<uint32_t>(inst->arpEntryCount.load()));
    return false;
  }
  return true;
}

// Frees the waiters without telling them anything. GnrArpDeleteTableEntry calls it with the
// entry's lock held.
void FreeWaiters(GnrArpEntry* e) {
  while (!ozn_ListEmpty(&e->waiters)) {
    ozn_ListLink* l = e->waiters.next;
    ozn_ListUnlink(l);
    GNR_Free(OfWaiter(l));
  }
}

// An entry with its queue and lock; null with *st set.
GnrArpEntry* NewEntry(uint32_t family, const uint8_t* addr, HXK_ReturnStatus* st) {
  auto* e = static_cast<GnrArpEntry*>(GNR_Alloc(sizeof(GnrArpEntry)));
  if (e == nullptr) {
    GNR_LOGST(2, HXK_NO_MEMORY, "SYS:Not able to allocate ARP entry status: %s", St(HXK_NO_MEMORY));
    *st = HXK_NO_MEMORY;
    return nullptr;
  }
  // The zeroes matter later: a null timer tells deletion there is nothing to cancel, and a state
  // of 0 is neither valid nor incomplete until Kind sets it.
  std::memset(static_cast<void*>(e), 0, sizeof *e);
  if (hxk_PktListAlloc(&e->holdQ) != HXK_OK) {
    GNR_LOG(2, "SYS:Not able to allocate hold pkt list status: %s", St(HXK_NO_MEMORY));
    GNR_Free(e);
    *st = HXK_NO_MEMORY;
    return nullptr;
  }
  ozn_ListInit(&e->waiters);
  if (GnrCreateSPLock(kRankArpEntry, "gnrArp", "entry", &e->lock) != HXK_OK) {
    char text[INET6_ADDRSTRLEN];
    GNR_LOG(2, "SYS:Not able to allocate Lock entry for %s status: %s", AddrText(family, addr, text, sizeof text),
            St(HXK_NO_MEMORY));
    // Each failure undoes what was built before it, and the caller gives back the count it took on
    // the instance.
    hxk_PktListFree(e->holdQ);
    GNR_Free(e);
    *st = HXK_NO_MEMORY;
    return nullptr;
  }
  return e;
}

// Undoes NewEntry and CountEntry for an entry that never reached a bucket. It frees the memory
// directly instead of going through the reference count, so nothing else may hold the entry by
// then.
void DropNewEntry(GnrArpEntry* e, GnrInstance* inst) {
  GnrDestroySPLock(&e->lock);
  hxk_PktListFree(e->holdQ);
  GNR_Free(e);
  inst->arpEntryCount.fetch_sub(1);
}

// Fills the entry by its kind; a timer that cannot be armed fails it.
HXK_ReturnStatus Kind(GnrArpEntry* e, GnrInstance* inst, const uint8_t* addr, const uint8_t* mac, uint32_t flags) {
  // The length comes from e->family, so AddTo sets the family first; otherwise an IPv6 address
  // would be cut to its first 4 bytes.
  std::memcpy(e->addr, addr, AddrLen(e->family));
  // Static is tested first and so wins over the resolve flags. It needs no timer, and mac can't be
  // null here because AddTo has refused that.
  if (flags & kArpFlagStatic) {
    std::memcpy(e->mac, mac, 6);
    e->flags |= kArpFlagStatic | kArpFlagStaticMark;
    e->state |= kArpStatic | kArpValid;
    e->resolvedAt = GnrNowSec();
    return HXK_OK;
  }
  // A restored neighbour keeps the MAC it came with, if there is one, and starts a full expiry
  // period from now instead of sending a new resolution through the retry timer.
  if ((flags & kArpFlagResolve) && (flags & kArpFlagRestore)) {
    if (mac != nullptr) std::memcpy(e->mac, mac, 6);
    e->resolvedAt = GnrNowSec();
    return GnrCreateArpTimer(e, kArpExpirySec, kArpTimerExpiry, inst);
  }
  // A plain resolution has no MAC yet. It is marked incomplete and the retry timer drives it from
  // here.
  if (flags & kArpFlagResolve) {
    e->state = kArpIncomplete;
    return GnrCreateArpTimer(e, kArpRetrySec, kArpTimerRetry, inst);
  }
  return HXK_OK;
}

// Builds the state column and fills expiry. The result is a per-thread buffer that the next call
// on the same thread overwrites, so it must be printed before another entry is formatted. At most
// seven letters are written, well within its 16 bytes.
const char* Letters(const GnrArpEntry* e, char* expiry, size_t n, uint64_t now) {
  static thread_local char out[16];
  char* p = out;
  expiry[0] = '\0';
  if (e->state & kArpDeleted) *p++ = 'D';
  if (e->state & kArpValid) {
    *p++ = 'V';
    // An entry resolved 40 seconds ago shows kMinutes10 less 40. For static and interface entries
    // the text is replaced below, so a valid static one reads "VS" and "permanent".
    snprintf(expiry, n, "%-8lu", static_cast<unsigned long>(e->resolvedAt + kMinutes10 - now));
  }
  if (e->flags & kArpFlagIface) {
    *p++ = 'I';
    snprintf(expiry, n, "permanent");
  } else if (e->state & kArpStatic) {
    *p++ = 'S';
    snprintf(expiry, n, "permanent");
  }
  if (e->flags & kArpFlagLinkPeer) *p++ = 'K';
  if (e->state & kArpIncomplete) *p++ = 'N';
  if (e->state & (kArpDiWaiter | kArpProxyResolve)) *p++ = 'P';
  if (e->state & kArpLocal) *p++ = 'L';
  *p = '\0';
  return out;
}

}  // namespace

// Expects the bucket array to be allocated already. It resets the list heads without freeing
// anything, so it is for a table with no entries.
void GnrArpTableInitTable(GnrArpTable* t) {
  for (uint32_t i = 0; i < kArpBuckets; ++i) ozn_ListInit(&t->bucket[i]);
  t->nBuckets = kArpBuckets;
  t->mask = kArpBuckets - 1;
  t->staticCount = t->dynamicCount = 0;
}

HXK_ReturnStatus GnrArpTableInit(GnrLif* lif) {
  for (GnrArpTable* t : {&lif->arp, &lif->arp6}) {
    t->bucket = static_cast<ozn_ListLink*>(GNR_Alloc(kArpBuckets * sizeof(ozn_ListLink)));
    if (t->bucket == nullptr) {
      // If the second table's allocation fails, the first table's buckets are released too, so the
      // LIF is not left with only one usable table.
      GNR_Free(lif->arp.bucket);
      lif->arp.bucket = nullptr;
      return HXK_NO_MEMORY;
    }
    GnrArpTableInitTable(t);
  }
  return HXK_OK;
}

namespace {

// Adds to the family's table, or returns the entry that is there.
HXK_ReturnStatus AddTo(GnrLif* lif, uint32_t family, const uint8_t* addr, const uint8_t* mac, uint32_t flags,
                       GnrArpEntry** out) {
  // A static entry needs a MAC to copy, and an interface entry must also be static. Both are
  // refused before anything is counted or allocated.
  if (((flags & kArpFlagStatic) && mac == nullptr) || ((flags & kArpFlagIface) && !(flags & kArpFlagStatic)))
    return HXK_BAD_PARAM;
  const size_t len = AddrLen(family);
  GnrArpTable* t = family == kArpFamilyV6 ? &lif->arp6 : &lif->arp;
  ozn_ListLink* head = &t->bucket[BucketOf(t, addr, len)];
  for (ozn_ListLink* l = head->next; l != head; l = l->next) {
    GnrArpEntry* e = OfLink(l);
    // An entry already valid or being resolved is handed back as it is with HXK_OK; the caller's
    // mac and flags are not applied to it. Callers that need the new values must look at the entry
    // they get.
    if (SameAddr(e, addr, len) && (e->state & (kArpValid | kArpIncomplete))) {
      if (out != nullptr) *out = e;
      return HXK_OK;
    }
  }
  GnrInstance* inst = lif->inst;
  // Counted before allocating, so every failure from here on has to give the count back: directly
  // when NewEntry fails, through DropNewEntry when Kind does.
  if (!CountEntry(inst)) return HXK_NO_RESOURCES;
  HXK_ReturnStatus st = HXK_OK;
  GnrArpEntry* e = NewEntry(family, addr, &st);
  if (e == nullptr) {
    inst->arpEntryCount.fetch_sub(1);
    return st;
  }
  e->lif = lif;
  e->flags = static_cast<uint16_t>(flags & kArpKeptFlags);
  e->family = family;
  // The table's reference, before a timer takes its own.
  e->refCount.store(1);
  if ((st = Kind(e, inst, addr, mac, flags)) != HXK_OK) {
    DropNewEntry(e, inst);
    return st;
  }
  // Linked only once Kind has succeeded, so a walk of the bucket doesn't meet an entry that is
  // half filled or about to be dropped.
  ozn_ListAppend(head->next, &e->link);
  // Counted by the state Kind has set. Deletion reads the same bit to choose which counter to
  // lower, so kArpStatic must not change while the entry is in the table.
  if (e->state & kArpStatic)
    t->staticCount++;
  else
    t->dynamicCount++;
  if (out != nullptr) *out = e;
  return HXK_OK;
}

// Matches on the address alone, whatever the entry's state, unlike the search in AddTo. A table
// without buckets counts as empty.
GnrArpEntry* FindIn(GnrLif* lif, GnrArpTable* t, uint32_t options, const uint8_t* addr, size_t len) {
  if (t->bucket == nullptr) return nullptr;
  ozn_ListLink* head = &t->bucket[BucketOf(t, addr, len)];
  for (ozn_ListLink* l = head->next; l != head; l = l->next) {
    GnrArpEntry* e = OfLink(l);
    if (!SameAddr(e, addr, len)) continue;
    // Deletion drops the table's reference, which may be the last one. After kArpLookupDelete the
    // returned pointer only says that an entry was found, unless the caller holds a reference of
    // its own.
    if (options & kArpLookupDelete) GnrArpDeleteTableEntry(lif, t, e);
    return e;
  }
  return nullptr;
}

}  // namespace

HXK_ReturnStatus GnrArpAddEntry(GnrLif* lif, uint32_t addr, const uint8_t* mac, uint32_t flags, GnrArpEntry** out) {
  return AddTo(lif, kArpFamilyV4, reinterpret_cast<const uint8_t*>(&addr), mac, flags, out);
}

HXK_ReturnStatus GnrNdAddEntry(GnrLif* lif, const uint8_t* addr, const uint8_t* mac, uint32_t flags,
                               GnrArpEntry** out) {
  return AddTo(lif, kArpFamilyV6, addr, mac, flags, out);
}

GnrArpEntry* GnrArpLookup(GnrLif* lif, uint32_t options, uint32_t addr) {
  return FindIn(lif, &lif->arp, options, reinterpret_cast<const uint8_t*>(&addr), 4);
}

GnrArpEntry* GnrNdLookup(GnrLif* lif, uint32_t options, const uint8_t* addr) {
  return FindIn(lif, &lif->arp6, options, addr, 16);
}

// fetch_sub returns the value before the drop, so 1 means this was the last reference. Only the
// memory is freed here; the queue, waiters and lock are released earlier, by
// GnrArpDeleteTableEntry.
void GnrArpEntryUnref(GnrArpEntry* e) {
  if (e->refCount.fetch_sub(1) == 1) GNR_Free(e);
}

// Releases a held entry together with the reference on its LIF. The holder's pointer is cleared,
// so a second call does nothing.
void GnrArpEntryDropHeld(GnrArpEntry** held) {
  GnrArpEntry* e = *held;
  if (e == nullptr) return;
  *held = nullptr;
  // Read before the entry is released, since that may free it.
  GnrLif* lif = e->lif;
  GnrArpEntryUnref(e);
  GnrLifUnref(lif);
}

void GnrArpDeleteEntry(GnrLif* lif, GnrArpEntry* e) { GnrArpDeleteTableEntry(lif, TableOf(lif, e), e); }

// Takes an entry out of its table and releases what it owns. The caller holds the LIF's ARP lock
// for writing, as DeleteAll does. Others may still hold references, but these keep only the memory
// alive: the hold queue is gone, the lock is destroyed and the state says deleted.
void GnrArpDeleteTableEntry(GnrLif* lif, GnrArpTable* t, GnrArpEntry* e) {
  if (e->timer != nullptr) GnrArpCancelTimer(e);
  // Must come before the state is overwritten below, which loses the static bit.
  if (e->state & kArpStatic)
    t->staticCount--;
  else
    t->dynamicCount--;
  e->state = kArpDeleted;
  GnrSpLock(e->lock);
  FreeWaiters(e);
  // The instance's total of held packets is lowered by the queue's length while the queue still
  // exists to be counted.
  if (!hxk_PktListIsEmpty(e->holdQ)) lif->inst->heldPkts.fetch_sub(hxk_PktListGetCount(e->holdQ));
  hxk_PktListFree(e->holdQ);
  e->holdQ = nullptr;
  GnrSpUnlock(e->lock);
  lif->inst->arpEntryCount.fetch_sub(1);
  ozn_ListUnlink(&e->link);
  GnrDestroySPLock(&e->lock);
  GnrArpEntryUnref(e);
}

namespace {

// Deletes the table's entries the filter keeps; the ARP lock is taken.
template <typename Keep>
void DeleteAll(GnrLif* lif, GnrArpTable* t, Keep keep) {
  // Also makes clearing or destroying a table whose buckets are gone do nothing. The lock is taken
  // below, so callers must not hold it already.
  if (t->bucket == nullptr) return;
  GnrWriteLock(lif->arpLock);
  for (uint32_t i = 0; i < t->nBuckets; ++i) {
    ozn_ListLink* head = &t->bucket[i];
    for (ozn_ListLink* l = head->next; l != head;) {
      GnrArpEntry* e = OfLink(l);
      // Moves on before deleting, because the entry is unlinked and perhaps freed by the call.
      l = l->next;
      if (!keep(e)) GnrArpDeleteTableEntry(lif, t, e);
    }
  }
  GnrWriteUnlock(lif->arpLock);
}

}  // namespace

// Clears the IPv4 table only; the IPv6 one needs its own call to GnrArpTableClearTable.
void GnrArpTableClear(GnrLif* lif) { GnrArpTableClearTable(lif, &lif->arp); }

void GnrArpTableClearTable(GnrLif* lif, GnrArpTable* t) {
  // Interface entries stay. Other static entries are removed along with the dynamic ones.
  DeleteAll(lif, t, [](const GnrArpEntry* e) { return (e->flags & kArpFlagIface) != 0; });
}

// Unlike clearing, this removes interface entries too. Without freeBuckets the table is left empty
// and can be filled again.
void GnrArpTableDestroyTable(GnrLif* lif, GnrArpTable* t, uint8_t freeBuckets) {
  DeleteAll(lif, t, [](const GnrArpEntry*) { return false; });
  if (freeBuckets) {
    GNR_Free(t->bucket);
    // The null pointer is what FindIn, DeleteAll and DumpTable take for an empty table.
    t->bucket = nullptr;
  }
}

void GnrArpTableDestroy(GnrLif* lif, uint8_t freeBuckets) {
  GnrArpTableDestroyTable(lif, &lif->arp, freeBuckets);
  GnrArpTableDestroyTable(lif, &lif->arp6, freeBuckets);
}

// More than a question: when it returns false, one entry has been counted on the instance, and the
// caller has to give it back with GnrDecUsedArpEntries if it isn't used. When it returns true the
// count is unchanged.
bool GnrIsArpLimitExceeded(GnrLif* lif) { return !CountEntry(lif->inst); }

void GnrDecUsedArpEntries(GnrLif* lif) { lif->inst->arpEntryCount.fetch_sub(1); }

// Turns a resolution begun for a proxy into an ordinary one. A deleted entry fails, and one
// already resolved succeeds with nothing to do.
HXK_ReturnStatus GnrArpUpgradeArpEntry(GnrArpEntry* e) {
  GnrLif* lif = e->lif;
  const auto* b = e->addr;
  const bool verbose = lif->inst != nullptr && lif->inst->tun.dpLogLevel >= 3;
  if (e->state & kArpDeleted) {
    if (verbose)
      GNR_LOG(1, "[0x%x:%s:%d] Cannot upgrade ARP Entry for %u.%u.%u.%uas it was already deleted!", lif->inst->id,
              lif->name, static_cast<int>(lif->type), b[0], b[1], b[2], b[3]);
    return HXK_FAILURE;
  }
  if (e->state & kArpIncomplete) {
    // Without a timer nothing would carry the resolution on, so this is a failure. Otherwise the
    // retry count starts again from 0.
    if (e->timer == nullptr) return HXK_FAILURE;
    e->state &= ~kArpProxyResolve;
    e->retries = 0;
    return HXK_OK;
  }
  if (verbose)
    GNR_LOG(1, "[0x%x:%s:%d] ARP entry for %u.%u.%u.%uis already resolved.", lif->inst->id, lif->name,
            static_cast<int>(lif->type), b[0], b[1], b[2], b[3]);
  return HXK_OK;
}

namespace {

// One table's lines; addrFilter (4 or 16 bytes as the table keys them) is
// all zero for none.
HXK_ReturnStatus DumpTable(GnrLif* lif, GnrArpTable* t, bool v6, const uint8_t* macFilter, const uint8_t* addrFilter,
                           char* buf, uint32_t size, uint32_t offset, uint32_t* len) {
  static const uint8_t kZero[16] = {};
  const uint32_t addrLen = v6 ? 16 : 4;
  // A filter that is null or all zeroes matches everything. When both are given, an entry must
  // pass both.
  const bool byMac = macFilter != nullptr && std::memcmp(macFilter, kZero, 6) != 0;
  const bool byAddr = addrFilter != nullptr && std::memcmp(addrFilter, kZero, addrLen) != 0;
  const uint64_t now = GnrNowSec();
  // size covers the whole buffer and offset is where writing starts, while *len counts only what
  // this call adds. From offset 100, two lines of 90 characters end at 280 and give a *len of 180.
  // If no entry matches, the buffer isn't touched, not even to terminate it.
  uint32_t at = offset;
  for (uint32_t i = 0; t->bucket != nullptr && i < t->nBuckets; ++i) {
    for (ozn_ListLink* l = t->bucket[i].next; l != &t->bucket[i]; l = l->next) {
      const GnrArpEntry* e = OfLink(l);
      if ((byMac && std::memcmp(e->mac, macFilter, 6) != 0) || (byAddr && !SameAddr(e, addrFilter, addrLen))) continue;
      char ip[40], mac[18], expiry[16];
      const uint8_t* a = e->addr;
      if (v6)
        snprintf(ip, sizeof ip, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x", a[0] << 8 | a[1], a[2] << 8 | a[3],
                 a[4] << 8 | a[5], a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11], a[12] << 8 | a[13],
                 a[14] << 8 | a[15]);
      else
        snprintf(ip, sizeof ip, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
      snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", e->mac[0], e->mac[1], e->mac[2], e->mac[3],
               e->mac[4], e->mac[5]);
      const char* letters = Letters(e, expiry, sizeof expiry, now);
      // Guards the unsigned subtraction: an offset at or past the end gives 0 left instead of
      // wrapping to a huge size.
      uint32_t left = at < size ? size - at : 0;
      int n = snprintf(buf + at, left, "%-17s %-20s %-10s %-10s %-10u %-10lu %s\n", ip, mac, letters, expiry, e->port,
                       static_cast<unsigned long>(e->refCount.load()), lif->name);
      // snprintf returns the length it wanted, without the terminator, so a line exactly as long
      // as the space left has been cut too. The partial line is removed and *len covers whole
      // lines only.
      if (n < 0 || static_cast<uint32_t>(n) >= left) {
        if (left > 0) buf[at] = '\0';
        *len = at - offset;
        return HXK_BUF_TOO_SMALL;
      }
      at += static_cast<uint32_t>(n);
    }
  }
  *len = at - offset;
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus GnrArpDumpTable(GnrLif* lif, const uint8_t* macFilter, uint32_t addrFilter, char* buf, uint32_t size,
                                 uint32_t offset, uint32_t* len) {
  return DumpTable(lif, &lif->arp, false, macFilter, reinterpret_cast<const uint8_t*>(&addrFilter), buf, size, offset,
                   len);
}

HXK_ReturnStatus GnrArpDumpTablev6(GnrLif* lif, const uint8_t* macFilter, const uint8_t* addrFilter, char* buf,
                                   uint32_t size, uint32_t offset, uint32_t* len) {
  return DumpTable(lif, &lif->arp6, true, macFilter, addrFilter, buf, size, offset, len);
}

// Queues a waiter on the entry, which owns it until it is deleted or the entry goes. Duplicates
// aren't looked for. The record is filled before the lock is taken, so the lock covers only the
// linking and the state change.
HXK_ReturnStatus GnrArpProxyAdd(GnrArpEntry* e, uint8_t kind, uint32_t nexthop, uint32_t from, uint16_t extra,
                                const uint8_t* mac, uint64_t context) {
  auto* w = static_cast<GnrArpProxyInfo*>(GNR_Alloc(sizeof(GnrArpProxyInfo)));
  if (w == nullptr) {
    GNR_LOG(2, "SYS:Failed to alloc proxyInfo nexthop 0x%08x from 0x%08x status: %s", nexthop, from,
            St(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  std::memset(static_cast<void*>(w), 0, sizeof *w);
  w->kind = kind;
  if (mac != nullptr) std::memcpy(w->mac, mac, 6);
  w->nexthop = nexthop;
  w->from = from;
  w->extra = extra;
  w->context = context;
  GnrSpLock(e->lock);
  ozn_ListAppend(&e->waiters, &w->link);
  // GnrArpProxyLookup reads this bit before it walks the list. Other kinds set nothing here, so
  // they are found there only while one of the two waiter bits is set.
  if (kind == 1) e->state |= kArpDiWaiter;
  GnrSpUnlock(e->lock);
  return HXK_OK;
}

namespace {

// The caller holds the entry's lock. A null mac is compared as zeroes, which is what
// GnrArpProxyAdd stores when it is given none.
GnrArpProxyInfo* FindWaiter(GnrArpEntry* e, uint8_t kind, uint32_t from, const uint8_t* mac) {
  static const uint8_t kZero[6] = {};
  const uint8_t* m = mac != nullptr ? mac : kZero;
  for (ozn_ListLink* l = e->waiters.next; l != &e->waiters; l = l->next) {
    GnrArpProxyInfo* w = OfWaiter(l);
    if (w->kind == kind && w->from == from && std::memcmp(w->mac, m, 6) == 0) return w;
  }
  return nullptr;
}

}  // namespace

// The waiter stays on the list and still belongs to the entry, and the lock is released on return.
// The caller must make sure nobody deletes the waiter while it is in use.
GnrArpProxyInfo* GnrArpProxyFind(GnrArpEntry* e, uint8_t kind, uint32_t from, const uint8_t* mac) {
  GnrSpLock(e->lock);
  GnrArpProxyInfo* w = FindWaiter(e, kind, from, mac);
  GnrSpUnlock(e->lock);
  return w;
}

// Removes the first match only, so a waiter added twice needs two calls. Once unlinked under the
// lock nobody else can reach it, and it is freed afterwards. The entry's waiter bits stay as they
// were.
bool GnrArpProxyDelete(GnrArpEntry* e, uint8_t kind, uint32_t from, const uint8_t* mac) {
  GnrSpLock(e->lock);
  GnrArpProxyInfo* w = FindWaiter(e, kind, from, mac);
  if (w != nullptr) ozn_ListUnlink(&w->link);
  GnrSpUnlock(e->lock);
  if (w != nullptr) GNR_Free(w);
  return w != nullptr;
}

void GnrArpProxyDeleteAll(GnrArpEntry* e, uint8_t kind) {
  GnrSpLock(e->lock);
  for (ozn_ListLink* l = e->waiters.next; l != &e->waiters;) {
    GnrArpProxyInfo* w = OfWaiter(l);
    l = l->next;
    if (w->kind != kind) continue;
    ozn_ListUnlink(&w->link);
    GNR_Free(w);
  }
  // Done even when no waiter matched. With both bits clear, GnrArpProxyLookup returns null without
  // walking the list.
  e->state &= ~(kArpDiWaiter | kArpProxyResolve);
  e->requests = 0;
  GnrSpUnlock(e->lock);
}

uint32_t GnrArpProxyCount(GnrArpEntry* e, uint8_t kind) {
  uint32_t n = 0;
  GnrSpLock(e->lock);
  for (ozn_ListLink* l = e->waiters.next; l != &e->waiters; l = l->next)
    if (OfWaiter(l)->kind == kind) ++n;
  GnrSpUnlock(e->lock);
  return n;
}

// Returns the oldest bit of work cheaply refused first: the state is tested without the lock, so
// entries with no waiter bits cost no locking. The result stays on the list and belongs to the
// entry, as with GnrArpProxyFind.
GnrArpProxyInfo* GnrArpProxyLookup(GnrArpEntry* e, uint8_t kind) {
  if (!(e->state & (kArpDiWaiter | kArpProxyResolve))) return nullptr;
  GnrSpLock(e->lock);
  GnrArpProxyInfo* found = nullptr;
  for (ozn_ListLink* l = e->waiters.next; l != &e->waiters && found == nullptr; l = l->next)
    if (OfWaiter(l)->kind == kind) found = OfWaiter(l);
  GnrSpUnlock(e->lock);
  return found;
}
