// The IPv4 port database of a filter: bindings by (VLAN, MAC, address) in
// a hash table and on one of two lists (aging in expiry order, stale), the
// precedence of static over DHCP over ARP, limits, aging, the ignore list,
// queries, the messages every change posts, and the exports the overlay
// module reads. Changes run with the filter write-locked.
#include "swsec_int.h"

namespace ozn::swsec {
namespace {

constexpr hxk_uint32 kBuckets = 512;
// 2 (VLAN) + 6 (MAC) + 4 (address) bytes, which lie next to each other in SwSecBinding from vlanId
// on. Hashing, lookup and query format 2 depend on that layout.
constexpr hxk_uint32 kKeyLen = 12;

// A binding is on exactly one of the two lists, and its aging link tells which. This holds only
// while the link is null off the aging list, which is why SwSecAddVmi clears the links first.
bool OnAging(const SwSecBinding* b) { return b->aging.next != nullptr; }

// After every binding whose expiry is not later.
template <Link SwSecBinding::*M>
void InsertOrdered(List& l, SwSecBinding* b) {
  // With expiries 10, 20, 20 on the list, a new 20 goes to the end and a 15 goes before the first
  // 20. Aging can stop early only because of this order.
  Link* at = l.head.next;
  while (at != &l.head && Of<SwSecBinding, M>(at)->expiryTs <= b->expiryTs) at = at->next;
  l.InsertBefore(at, &(b->*M));
}

// Returns null for a method without an IPv4 counter, so callers test the pointer before they
// count.
hxk_uint32* MethodCount(SwSecFilter* f, hxk_uint8 m) {
  switch (m) {
    case SWSEC_DISC_DHCP:
      return &f->numDhcpSnoopingVmi;
    case SWSEC_DISC_ARP:
      return &f->numArpSnoopingVmi;
    case SWSEC_DISC_STATIC:
      return &f->numStaticVmi;
    default:
      return nullptr;
  }
}

// Fills the 32-byte record shared by messages and queries. Without whole, bytes 9 to 11, 16 to 27,
// 29 and 31 are not written and keep what the buffer held.
void Record(const SwSecBinding* b, hxk_uint8* r, bool whole) {
  std::memcpy(r, &b->vlanId, 2);
  std::memcpy(r + 2, b->macAddr, 6);
  r[8] = 1;
  std::memcpy(r + 12, &b->ipv4Addr, 4);
  if (whole) {
    std::memset(r + 9, 0, 3);
    std::memset(r + 16, 0, 12);
    r[29] = b->gratuitous;
    r[31] = 0;
  }
  // Set for DHCP and static bindings, clear for ARP ones.
  r[28] = (b->discMethod == SWSEC_DISC_DHCP || b->discMethod == SWSEC_DISC_STATIC) ? 1 : 0;
  r[30] = b->discMethod;
}

// fn may delete the binding it is given; false stops the walk.
template <Link SwSecBinding::*M, class Fn>
void ForEach(List& l, Fn fn) {
  Link* at = l.head.next;
  while (at != &l.head) {
    // Read before the call, because fn may free the binding or move it to another list. Only the
    // current binding may go; removing its neighbour would leave this pointer dangling.
    Link* next = at->next;
    if (!fn(Of<SwSecBinding, M>(at))) return;
    at = next;
  }
}

}  // namespace

// The table links bindings through their own hash field and never owns them, so freeing the table
// frees no binding.
HXK_ReturnStatus SwSecVmiHashAlloc(ozn_HashTable** out) {
  auto* t = static_cast<ozn_HashTable*>(SwSec_HeapAlloc(OZN_HASH_LIST_TABLE_SIZE(kBuckets)));
  if (t == nullptr) {
    SWSEC_ERR(HXK_NO_MEMORY, "Could not allocate VMI hash(%s).", hxk_StatusToString(HXK_NO_MEMORY));
    return HXK_NO_MEMORY;
  }
  ozn_HashListInit(t, 0, kBuckets, kKeyLen, offsetof(SwSecBinding, vlanId), offsetof(SwSecBinding, hash),
                   OZN_HASH_KEY_BYTES, OZN_HASH_BUCKET_UNLIMITED, nullptr, nullptr);
  *out = t;
  return HXK_OK;
}

void SwSecVmiHashFree(ozn_HashTable* t) { SwSec_HeapFree(t); }

// Releases memory only. The binding must already be off its list and out of the hash, which
// SwSecDelVmi sees to.
void SwSecFreeBinding(SwSecBinding* b) {
  if (b == nullptr) return;
  SwSec_HeapFree(b->clientIdStr);
  SwSec_HeapFree(b);
}

// Builds the key in the same byte order as the fields stand in SwSecBinding; padding or reordering
// on either side would make lookups miss.
SwSecBinding* SwSecFindVmi(SwSecFilter* f, hxk_uint16 vlan, const hxk_uint8* mac, hxk_uint32 ipv4) {
  if (f->numVmiEntries == 0) return nullptr;
  hxk_uint8 key[kKeyLen];
  std::memcpy(key, &vlan, 2);
  std::memcpy(key + 2, mac, 6);
  std::memcpy(key + 8, &ipv4, 4);
  ozn_HashLink* l = ozn_HashFind(f->vmiHash, key);
  return l ? static_cast<SwSecBinding*>(ozn_HashObjectOf(f->vmiHash, l)) : nullptr;
}

// An entry matches when all the fields it flags agree, and unflagged fields match anything. An
// entry with only the VLAN flag covers that whole VLAN, and one with no flags covers every
// binding.
bool SwSecMatchV4IgnoreList(const SwSecIgnoreEntry* list, hxk_uint32 n, hxk_uint16 vlan, const hxk_uint8* mac,
                            hxk_uint32 ipv4) {
  for (hxk_uint32 i = 0; i < n; ++i) {
    SwSecIgnoreEntry e;
    std::memcpy(&e, &list[i], sizeof e);
    if ((e.flags & SWSEC_ENTRY_VLAN) && e.vlanId != vlan) continue;
    if ((e.flags & SWSEC_ENTRY_MAC) && std::memcmp(e.mac, mac, 6) != 0) continue;
    if (e.flags & SWSEC_ENTRY_IPV4) {
      if (std::memcmp(e.addr, &ipv4, 4) != 0) continue;
    } else if (e.flags & SWSEC_ENTRY_IPV6) {
      continue;
    }
    return true;
  }
  return false;
}

void SwSecPostPortDbMsg(SwSecFilter* f, hxk_uint32 op, const SwSecBinding* b) {
  hxk_uint8 record[32] = {};
  Record(b, record, true);
  SwSecPostPortDbRecord(f, op, record);
}

// Lays out 80 bytes: the name in the first 32, padded with zeros, then a u64 length, op, a count
// of one, and the record at 48. op 0 announces an added entry, any other value a removed one.
void SwSecPostPortDbRecord(SwSecFilter* f, hxk_uint32 op, const hxk_uint8 (&record)[32]) {
  hxk_uint8 msg[80] = {};
  const char* name = op == 0 ? "portdb.entry.added" : "portdb.entry.removed";
  std::memcpy(msg, name, std::strlen(name));
  // The bytes after the length field: 4 (op) + 4 (count) + 32 (record) = 40, which brings the
  // message to 80.
  hxk_uint64 len = 40;
  hxk_uint32 one = 1;
  std::memcpy(msg + 32, &len, 8);
  std::memcpy(msg + 40, &op, 4);
  std::memcpy(msg + 44, &one, 4);
  std::memcpy(msg + 48, record, sizeof record);
  HXK_ReturnStatus st = SwSecPostPortsetMessage(f->portsetName, f->portId, msg, sizeof msg);
  // A failed post is only logged; the database change it reports stands.
  if (st != HXK_OK) SWSEC_ERR(st, "Filter %#x Could not post message:%s:%s", f->portId, name, hxk_StatusToString(st));
}

// Undoes each thing SwSecAddVmi did: list, hash, counters and client id total. It frees the
// binding, so the caller must not touch it afterwards. Needs the write lock.
void SwSecDelVmi(SwSecFilter* f, SwSecBinding* b) {
  // Has to be asked before the unlink, as the answer is read from the link itself.
  bool aging = OnAging(b);
  if (aging) {
    List::Unlink(&b->aging);
  } else {
    List::Unlink(&b->stale);
    // The expired count follows the length of the stale list, which holds ARP bindings only.
    f->numExpiredArpVmi--;
  }
  ozn_HashListRemove(f->vmiHash, ozn_HashListBucketOf(f->vmiHash, &b->vlanId), &b->hash);
  f->numVmiEntries--;
  if (hxk_uint32* c = MethodCount(f, b->discMethod)) (*c)--;
  if (b->discMethod == SWSEC_DISC_DHCP) f->totalClientIdLen -= b->dhcpClientIdLen;
  // Runs after the unlink, so the aging state is worked out from the bindings that remain. A stale
  // binding plays no part in it.
  if (aging) SwSecUpdateFilterAging(f);
  // The message and the log line read the binding, so both come before it is freed.
  SwSecPostPortDbMsg(f, 1, b);
  SWSEC_LOG(2, "Filter %#x Deleted vmi: %u vlanId = %u ip = %u.%u.%u.%u: [%u %u %u %u]", f->portId, b->discMethod,
            b->vlanId, reinterpret_cast<const hxk_uint8*>(&b->ipv4Addr)[0],
            reinterpret_cast<const hxk_uint8*>(&b->ipv4Addr)[1], reinterpret_cast<const hxk_uint8*>(&b->ipv4Addr)[2],
            reinterpret_cast<const hxk_uint8*>(&b->ipv4Addr)[3], f->numVmiEntries, f->numDhcpSnoopingVmi,
            f->numArpSnoopingVmi, f->numStaticVmi);
  SwSecFreeBinding(b);
}

// Takes over the binding only when it returns HXK_OK; on any other status the caller still owns it
// and must free it. The checks run in the order ignore list, precedence, limits, and only then is
// the binding linked in.
HXK_ReturnStatus SwSecAddVmi(SwSecFilter* f, SwSecBinding* b) {
  SwSec_AssertFilterIsLocked(f, true);
  if (SwSecMatchV4IgnoreList(f->ignoreList, f->portIgnoreListSize, b->vlanId, b->macAddr, b->ipv4Addr)) {
    Count(f, SWSEC_STAT_LEARN_V4_IGNORE);
    return HXK_WOULD_BLOCK;
  }
  // A duplicate key is settled by precedence: static stays against everything, DHCP yields only to
  // static, and ARP yields to both but not to another ARP. An ARP sighting of an address held by
  // DHCP thus returns HXK_EXISTS and changes nothing.
  if (SwSecBinding* old = SwSecFindVmi(f, b->vlanId, b->macAddr, b->ipv4Addr)) {
    const hxk_uint8 om = old->discMethod, nm = b->discMethod;
    if (om == SWSEC_DISC_STATIC) return HXK_EXISTS;
    if (om == SWSEC_DISC_DHCP && nm != SWSEC_DISC_STATIC) return HXK_EXISTS;
    if (om == SWSEC_DISC_ARP && nm == SWSEC_DISC_ARP) return HXK_EXISTS;
    // The key must be free before the new binding goes in, as the table itself does not refuse
    // duplicates.
    SwSecDelVmi(f, old);
  }
  // Static bindings come only from a restore; the port's table size bounds
  // them, so a saved stream always fits its blocks.
  if (b->discMethod == SWSEC_DISC_STATIC && f->numVmiEntries >= kPortDbSize) {
    SWSEC_THROT("Filter %#x Exceeding the max portDbSize %u", f->portId, kPortDbSize);
    return HXK_LIMIT_EXCEEDED;
  }
  if (b->discMethod == SWSEC_DISC_DHCP && f->numDhcpSnoopingVmi >= kMaxDhcpVmi) {
    SWSEC_THROT("Filter %#x Exceeding the max DHCP portDbSize %u", f->portId, kMaxDhcpVmi);
    return HXK_LIMIT_EXCEEDED;
  }
  if (b->discMethod == SWSEC_DISC_ARP && f->numArpSnoopingVmi >= f->maxArpVmi) {
    // Stale bindings count towards the ARP limit, so one of them can make room. With a limit of 8,
    // and 8 ARP bindings of which 2 are stale, the first stale one goes and the new one is the
    // eighth again. With none stale, the new binding is refused.
    if (f->staleList.Empty()) {
      SWSEC_THROT("Filter %#x Exceeding the max ARP portDbSize %u", f->portId, f->maxArpVmi);
      return HXK_LIMIT_EXCEEDED;
    }
    SwSecDelVmi(f, Of<SwSecBinding, &SwSecBinding::stale>(f->staleList.First()));
  }
  // The binding may come from a migration list with old link values; OnAging would misread them.
  b->aging.next = b->aging.prev = b->stale.next = b->stale.prev = nullptr;
  ozn_HashListInsertHead(f->vmiHash, ozn_HashListBucketOf(f->vmiHash, &b->vlanId), &b->hash);
  bool aging = true;
  // An ARP binding that is already past its time goes straight to the stale list. This is how a
  // restored stale binding finds its place: a lifetime of -500 puts its expiry before now.
  if (b->discMethod == SWSEC_DISC_ARP && b->expiryTs <= Uptime() && !GetDeleteExpiry()) {
    InsertOrdered<&SwSecBinding::stale>(f->staleList, b);
    f->numExpiredArpVmi++;
    aging = false;
  } else {
    // DHCP and static bindings come here even when expired; an expired DHCP one is deleted by the
    // next aging pass.
    InsertOrdered<&SwSecBinding::aging>(f->agingList, b);
  }
  f->numVmiEntries++;
  if (hxk_uint32* c = MethodCount(f, b->discMethod)) (*c)++;
  if (b->discMethod == SWSEC_DISC_DHCP) f->totalClientIdLen += b->dhcpClientIdLen;
  if (aging) SwSecUpdateFilterAging(f);
  SwSecPostPortDbMsg(f, 0, b);
  // Cleared only after the message has gone out, so the flag shows in the added message and not in
  // the later removal.
  b->gratuitous = 0;
  const auto* ip = reinterpret_cast<const hxk_uint8*>(&b->ipv4Addr);
  SWSEC_LOG(1, "Filter %#x New vmi: vlanId = %u mac = %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx ip = %u.%u.%u.%u",
            f->portId, b->vlanId, b->macAddr[0], b->macAddr[1], b->macAddr[2], b->macAddr[3], b->macAddr[4],
            b->macAddr[5], ip[0], ip[1], ip[2], ip[3]);
  SWSEC_LOG(2, "Filter %#x New vmi: discMethod = %d [%u %u %u %u %u]", f->portId, b->discMethod, f->numVmiEntries,
            f->numDhcpSnoopingVmi, f->numArpSnoopingVmi, f->numExpiredArpVmi, f->numStaticVmi);
  return HXK_OK;
}

// Gives a seen binding a new expiry and puts it on the aging list, which also brings a stale one
// back to life. The unlink comes first because the place in the list depends on the expiry. Hash
// entry and entry count stay as they are, and no message is posted.
void SwSecRefreshVmiExpiryTs(SwSecFilter* f, SwSecBinding* b, hxk_int64 expiry) {
  b->expiryTs = expiry;
  if (OnAging(b)) {
    List::Unlink(&b->aging);
  } else {
    List::Unlink(&b->stale);
    f->numExpiredArpVmi--;
  }
  InsertOrdered<&SwSecBinding::aging>(f->agingList, b);
}

// Applies a changed ignore list to bindings learnt earlier; SwSecAddVmi checks only new ones.
// Static bindings that match go too.
void SwSecIgnoreListDelPortDb(SwSecFilter* f) {
  auto hit = [f](SwSecBinding* b) {
    if (SwSecMatchV4IgnoreList(f->ignoreList, f->portIgnoreListSize, b->vlanId, b->macAddr, b->ipv4Addr))
      SwSecDelVmi(f, b);
    return true;
  };
  ForEach<&SwSecBinding::stale>(f->staleList, hit);
  ForEach<&SwSecBinding::aging>(f->agingList, hit);
}

// Takes DHCP and ARP bits. Static bindings are never removed here, and a mask with neither bit is
// logged as an error and deletes nothing.
void SwSecDelVmiByDiscMethod(SwSecFilter* f, hxk_uint32 mask) {
  hxk_uint32 agingMask;
  if (mask & SWSEC_DISC_ARP) {
    ForEach<&SwSecBinding::stale>(f->staleList, [f](SwSecBinding* b) {
      SwSecDelVmi(f, b);
      return true;
    });
    // Keeps just the two bits handled here, so a static bit in the mask has no effect on the aging
    // walk.
    agingMask = SWSEC_DISC_ARP | (mask & SWSEC_DISC_DHCP);
  } else if (mask & SWSEC_DISC_DHCP) {
    agingMask = SWSEC_DISC_DHCP;
  } else {
    SWSEC_ERR(HXK_BAD_PARAM, "Filter %#x Invalid delete mask %d", f->portId, mask);
    return;
  }
  ForEach<&SwSecBinding::aging>(f->agingList, [f, agingMask](SwSecBinding* b) {
    if (b->discMethod & agingMask) SwSecDelVmi(f, b);
    return true;
  });
}

HXK_ReturnStatus SwSecConfigL3(SwSecFilter* f, hxk_uint32 newMethods, bool flush) {
  SWSEC_LOG(1, "Config: portDbV4Size = %u, portDbDhcpEntriesSize = %u, portDbArpEntriesSize = %u", kPortDbSize,
            kMaxDhcpVmi, f->maxArpVmi);
  // The methods that were on and are now off. Going from DHCP and ARP to DHCP alone leaves ARP, so
  // with flush set only ARP bindings are deleted.
  hxk_uint32 off = (f->discFeatures & (SWSEC_DISC_DHCP | SWSEC_DISC_ARP | SWSEC_DISC_STATIC)) & ~newMethods;
  if (off != 0 && flush) SwSecDelVmiByDiscMethod(f, off);
  // Pending requests go whether or not flush is set, since without DHCP snooping they would wait
  // for replies that no longer matter. The loop ends because each call takes the first request off
  // the list.
  if (off & SWSEC_DISC_DHCP)
    while (!f->dhcpReqs.Empty()) SwSecDelDhcpReq(f, Of<SwSecDhcpReq, &SwSecDhcpReq::link>(f->dhcpReqs.First()));
  return HXK_OK;
}

// Writes matching bindings one after another, aging before stale, then lets the IPv6 query
// continue with the same buffer and count. A record takes 104 bytes in format 0, 32 in format 1
// and 12 in format 2, and capacity counts records, not bytes.
HXK_ReturnStatus SwSecQueryPortDb(SwSecFilter* f, void* buf, hxk_uint32 capacity, hxk_uint32* count, int format,
                                  hxk_uint32 mask) {
  if (count) *count = 0;
  // The raw format with all methods yields no entries. SwSec_PortDBGetEntries also passes 31 for
  // kind 2, but with format 1, so it does not end here.
  if (format == 0 && mask == 31) return HXK_OK;
  hxk_uint32 n = 0;
  if (!(mask & (SWSEC_DISC_DHCP | SWSEC_DISC_ARP | SWSEC_DISC_STATIC)) || capacity == 0)
    return SwSecQueryPortDbV6(f, buf, capacity, count ? count : &n, format, mask);
  auto* out = static_cast<hxk_uint8*>(buf);
  auto put = [&](SwSecBinding* b) {
    // Going on without counting leaves no gap in the output, as n moves only for a match.
    if (!(b->discMethod & mask)) return true;
    switch (format) {
      case 0:
        std::memcpy(out + n * 104ull, b, 104);
        break;
      case 1:
        Record(b, out + n * 32ull, false);
        break;
      case 2:
        // Copies VLAN, MAC and address in one go, in the form that SwSecClearVmi takes as keys.
        std::memcpy(out + n * 12ull, &b->vlanId, 12);
        break;
      default:
        SWSEC_ERR(HXK_BAD_PARAM, "Filter %#x Unsupported query format: %#x", f->portId, format);
        break;
    }
    // Returns false once the buffer is full, which ends the walk before a record could be written
    // past it.
    return ++n < capacity;
  };
  bool more = true;
  ForEach<&SwSecBinding::aging>(f->agingList, [&](SwSecBinding* b) { return more = put(b); });
  // Must be skipped when the buffer filled up during the first walk, because put writes before it
  // compares n with capacity.
  if (more) ForEach<&SwSecBinding::stale>(f->staleList, put);
  if (count) *count = n;
  return SwSecQueryPortDbV6(f, buf, capacity, count ? count : &n, format, mask);
}

// Shifts the expiry of the ARP bindings that are still aging; DHCP and static ones keep theirs.
// With a delta of -300, a binding with 200 left turns stale, or is deleted if expired bindings are
// not kept, while one with 500 left stays with 200.
void SwSecPortDbTimeoutChange(SwSecFilter* f, hxk_int32 delta) {
  // If every ARP binding is already stale, there is none left to shift.
  if (f->numArpSnoopingVmi == f->numExpiredArpVmi) return;
  const hxk_int64 now = Uptime();
  List keep;
  ForEach<&SwSecBinding::aging>(f->agingList, [&](SwSecBinding* b) {
    if (b->discMethod != SWSEC_DISC_ARP) return true;
    b->expiryTs += delta;
    // Survivors are parked on a separate list until the walk is over. Put back at once, a binding
    // moved further along by a positive delta would be met again and shifted twice.
    List::Unlink(&b->aging);
    if (b->expiryTs > now) {
      keep.PushBack(&b->aging);
    } else if (GetDeleteExpiry()) {
      // Back on the list so that the delete finds it where it looks.
      f->agingList.InsertBefore(f->agingList.head.next, &b->aging);
      SwSecDelVmi(f, b);
    } else {
      f->staleList.PushBack(&b->stale);
      f->numExpiredArpVmi++;
    }
    return true;
  });
  while (!keep.Empty()) {
    SwSecBinding* b = Of<SwSecBinding, &SwSecBinding::aging>(keep.First());
    List::Unlink(&b->aging);
    // The shift can change the order relative to DHCP bindings, so each one is sorted in anew.
    InsertOrdered<&SwSecBinding::aging>(f->agingList, b);
  }
  // Skipped only when agingSlot is 0 and no binding is aging.
  if (f->agingSlot != 0 || !f->agingList.Empty()) SwSecUpdateFilterAging(f);
}

// Ages from the front of the list and stops at the first live binding, so the cost follows the
// number of expired ones and the static ones before them.
void SwSecPortDbDoAging(SwSecFilter* f, hxk_int64 now) {
  SwSec_AssertFilterIsLocked(f, true);
  ForEach<&SwSecBinding::aging>(f->agingList, [&](SwSecBinding* b) {
    if (b->discMethod == SWSEC_DISC_STATIC) return true;  // static bindings never age; skip past them
    // A binding whose expiry equals now is still live in this pass. Those behind it expire no
    // earlier, so the walk can end.
    if (now <= b->expiryTs) return false;
    // An expired ARP binding is kept on the stale list unless deletion is switched on; an expired
    // DHCP binding is always deleted.
    if (b->discMethod == SWSEC_DISC_ARP && !GetDeleteExpiry()) {
      List::Unlink(&b->aging);
      f->staleList.PushBack(&b->stale);
      f->numExpiredArpVmi++;
    } else {
      SwSecDelVmi(f, b);
    }
    return true;
  });
  while (!f->dhcpReqs.Empty()) {
    SwSecDhcpReq* r = Of<SwSecDhcpReq, &SwSecDhcpReq::link>(f->dhcpReqs.First());
    // Stopping here counts on the requests standing in expiry order.
    if (now <= r->expiry) break;
    SwSecDelDhcpReq(f, r);
  }
  SwSecUpdateFilterAging(f);
}

// With all set, count and keys are not used. Otherwise each key is 12 bytes: VLAN at 0, MAC at 2,
// IPv4 address at 8. Both ways leave static bindings in place, and a key without a binding is
// passed over.
void SwSecClearVmi(SwSecFilter* f, bool all, hxk_uint32 count, const hxk_uint8* keys) {
  if (all) {
    ForEach<&SwSecBinding::stale>(f->staleList, [f](SwSecBinding* b) {
      SwSecDelVmi(f, b);
      return true;
    });
    ForEach<&SwSecBinding::aging>(f->agingList, [f](SwSecBinding* b) {
      if (b->discMethod != SWSEC_DISC_STATIC) SwSecDelVmi(f, b);
      return true;
    });
    return;
  }
  for (hxk_uint32 i = 0; i < count; ++i) {
    const hxk_uint8* k = keys + 12ull * i;
    hxk_uint16 vlan;
    hxk_uint32 ip;
    std::memcpy(&vlan, k, 2);
    std::memcpy(&ip, k + 8, 4);
    SwSecBinding* b = SwSecFindVmi(f, vlan, k + 2, ip);
    if (b == nullptr) continue;
    if (b->discMethod == SWSEC_DISC_STATIC) {
      SWSEC_LOG(0, "Trying to delete a static entry: %u %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx %u.%u.%u.%u", vlan,
                k[2], k[3], k[4], k[5], k[6], k[7], k[8], k[9], k[10], k[11]);
      continue;
    }
    SwSecDelVmi(f, b);
  }
}

}  // namespace ozn::swsec

using namespace ozn::swsec;

namespace {

// Translates a kind into methods of both address families. An unknown kind gives 0, which matches
// no binding.
hxk_uint32 KindMask(hxk_uint32 kind) {
  switch (kind) {
    case 0:
      return SWSEC_DISC_DHCP | SWSEC_DISC_STATIC | SWSEC_DISC_DHCPV6;
    case 1:
      return SWSEC_DISC_ARP | SWSEC_DISC_ND;
    case 2:
      return 0x1f;
    default:
      return 0;
  }
}

}  // namespace

extern "C" {

// The groups must agree with KindMask, or a caller would size its buffer wrongly. The lock is
// released between this call and SwSec_PortDBGetEntries, so the number may be out of date by then.
HXK_ReturnStatus SwSec_PortDBGetNumEntries(hxk_uint32 portID, hxk_uint32 kind, hxk_uint32* count) {
  if (count == nullptr) return HXK_BAD_PARAM;
  SwSecFilter* f = SwSec_LockFilter(portID, false);
  if (f == nullptr) return HXK_NOT_FOUND;
  // The IPv6 bindings of a kind count too: a caller sizes its buffer for
  // SwSec_PortDBGetEntries, which returns both families.
  switch (kind) {
    case 0:
      *count = f->numStaticVmi + f->numDhcpSnoopingVmi + f->numDhcpv6Vmi;
      break;
    case 1:
      *count = f->numArpSnoopingVmi + f->numNdVmi;
      break;
    // The IPv4 total already includes static and stale bindings; only the two IPv6 counters are
    // added.
    case 2:
      *count = f->numVmiEntries + f->numNdVmi + f->numDhcpv6Vmi;
      break;
    default:
      *count = 0;
  }
  SwSec_UnlockFilter(f, false);
  return HXK_OK;
}

// The buffer holds capacity records of 32 bytes. If more bindings match, the result is cut at
// capacity and the IPv4 ones come first.
HXK_ReturnStatus SwSec_PortDBGetEntries(hxk_uint32 portID, hxk_uint32 kind, SwSec_PortDBEntry* buffer,
                                        hxk_uint32 capacity, hxk_uint32* count) {
  if (buffer == nullptr || count == nullptr) return HXK_BAD_PARAM;
  SwSecFilter* f = SwSec_LockFilter(portID, false);
  if (f == nullptr) return HXK_NOT_FOUND;
  *count = 0;
  HXK_ReturnStatus st = SwSecQueryPortDb(f, buffer, capacity, count, 1, KindMask(kind));
  SwSec_UnlockFilter(f, false);
  return st;
}

// Deletes at most one binding, the first on the aging list with this address and MAC, whatever its
// VLAN. A null MAC, a static binding or one on the stale list gives HXK_NOT_FOUND.
HXK_ReturnStatus SwSec_PortDBDelEntries(hxk_uint32 portID, hxk_uint32 ipv4, const hxk_uint8* mac) {
  SwSecFilter* f = SwSec_LockFilter(portID, true);
  if (f == nullptr) {
    SWSEC_ERR(HXK_NOT_FOUND, "SwSec filter not found for port %u", portID);
    return HXK_NOT_FOUND;
  }
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  if (mac != nullptr) {
    // The list is walked because the hash key needs a VLAN and the caller gives none.
    for (Link* l = f->agingList.head.next; l != &f->agingList.head; l = l->next) {
      SwSecBinding* b = Of<SwSecBinding, &SwSecBinding::aging>(l);
      if (b->ipv4Addr == ipv4 && std::memcmp(b->macAddr, mac, 6) == 0 && b->discMethod != SWSEC_DISC_STATIC) {
        SwSecDelVmi(f, b);
        st = HXK_OK;
        // The binding is freed by now and l points into it, so the loop must not go on to l->next.
        break;
      }
    }
  }
  SwSec_UnlockFilter(f, true);
  return st;
}

}  // extern "C"
