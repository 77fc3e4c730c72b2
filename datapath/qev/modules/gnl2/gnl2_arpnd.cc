// The ARP and ND tables of a logical network. One code serves both: a table
// kind picks the key length, bucket, lock, limits, query and log texts.
#include "gnl2_arpnd.h"

#include <cstring>

#include "hxk/clock.h"

// A lookup is answered from the switch's table, or held on an entry while the control plane is
// asked. Lookup creates the entry, sends the query and queues the requester; Learn records the
// answer and hands the queued requests to its caller; Age retires entries and asks again for those
// still in use. Each table is guarded by its own ARP or ND lock on the switch. These two counters
// bound the held requests across all switches, so no single table lock covers them and they are
// atomic.
std::atomic<uint64_t> gnl2ARPRequestCount{0}, gnl2NDRequestCount{0};

namespace {

constexpr HXK_ReturnStatus kNotReady = 0xbad0039;  // control plane out of sync

struct Kind {
  bool nd;
  uint32_t keyLen() const { return nd ? 16 : 4; }
  const char* name() const { return nd ? "ND" : "ARP"; }
};
constexpr Kind kArp{false}, kNd{true};

uint64_t NowMs() { return static_cast<uint64_t>(hxk_TimerTCToMS(static_cast<hxk_int64>(hxk_GetTimerCycles()))); }

// Dereferences the switch's tables, so callers first check that arpnd is not null.
GNL2_ArpNdTable& TableOf(GNL2_Switch* sw, Kind k) { return k.nd ? sw->arpnd->nd : sw->arpnd->arp; }
hxk_Spinlock LockOf(GNL2_Switch* sw, Kind k) { return GNL2_L(k.nd ? sw->ndLock : sw->arpLock); }
std::atomic<uint64_t>& RequestCount(Kind k) { return k.nd ? gnl2NDRequestCount : gnl2ARPRequestCount; }

uint32_t Bucket(Kind k, const uint8_t* ip) {
  if (!k.nd) return ip[3] & 0x7fu;
  uint8_t x = 0;
  for (int i = 8; i < 16; ++i) x ^= ip[i];
  return x;
}

#define ND_FMT "%hx:%hx:%hx:%hx:%hx:%hx:%hx:%hx"
#define ND_ARG(a) Word(a, 0), Word(a, 1), Word(a, 2), Word(a, 3), Word(a, 4), Word(a, 5), Word(a, 6), Word(a, 7)
// Joins two network-order bytes into one group: 0x20 and 0x01 give 0x2001.
unsigned short Word(const uint8_t (&a)[16], int i) {
  return static_cast<unsigned short>(a[2 * i] << 8 | a[2 * i + 1]);
}

// The address as the log lines write it. The key is copied to a full-size
// buffer first so that no read of the IPv6 form can reach past an IPv4 key.
struct IpText {
  // The longest text is eight groups of four digits with seven colons, 39 characters, so 48 holds
  // either form with its terminator.
  char s[48];
  IpText(Kind k, const uint8_t* ip) {
    uint8_t a[16] = {};
    std::memcpy(a, ip, k.keyLen());
    if (k.nd) std::snprintf(s, sizeof s, ND_FMT, ND_ARG(a));
    else std::snprintf(s, sizeof s, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  }
};

// Gates the routine counters. Query timeouts, failed acquisitions and ageing drops are counted
// whatever the level.
bool Counting() { return gnl2StatsLevel != 0; }

// The caller holds the table's lock, and the result is good just as long as that lock is held,
// since ageing or a delete may free the entry afterwards.
GNL2_ArpNdEntry* Find(GNL2_ArpNdTable& t, Kind k, const uint8_t* ip) {
  for (GNL2_ArpNdEntry* e = t.buckets[Bucket(k, ip)]; e != nullptr; e = e->next)
    if (std::memcmp(e->ip, ip, k.keyLen()) == 0) return e;
  return nullptr;
}

// Why held requests are dropped, and whose instance a traced one's
// observation names.
struct Drop {
  GNL2_Instance* instance;
  uint32_t reason;
};

// For a request already unlinked and still counted as held. The trace failure is reported before
// tfMeta is freed because the report reads it. Requests handed out by Learn are no longer counted
// and go through GNL2_FreeWaiters instead.
void FreeWaiter(GNL2_ArpWaiter* w, Kind k, const Drop& d) {
  if (w->tfMeta != nullptr) GNL2TFARPFail(w->tfMeta, w->portID, d.instance, d.reason);
  GNL2_Free(w->tfMeta);
  GNL2_Free(w);
  RequestCount(k).fetch_sub(1);
}

// Drops the entry's held requests that `choose` chooses.
template <class Choose>
uint32_t DropWaiters(GNL2_ArpNdEntry* e, Kind k, const Drop& d, Choose choose) {
  uint32_t n = 0;
  // Walking the address of the link lets the head and a middle element be unlinked the same way.
  // After a removal p stays where it is, since it already points at the successor.
  for (GNL2_ArpWaiter** p = &e->waiters; *p != nullptr;) {
    GNL2_ArpWaiter* w = *p;
    if (choose(w)) {
      *p = w->next;
      FreeWaiter(w, k, d);
      ++n;
    } else {
      p = &w->next;
    }
  }
  return n;
}
uint32_t DropAllWaiters(GNL2_ArpNdEntry* e, Kind k, const Drop& d) {
  return DropWaiters(e, k, d, [](GNL2_ArpWaiter*) { return true; });
}

// The entry counts against the table's limit from here on, before it is in a bucket. The caller
// must follow up with LinkHead, or give it back with FreeEntry, to keep the count right.
HXK_ReturnStatus NewEntry(GNL2_ArpNdTable& t, GNL2_ArpNdEntry** out) {
  if (t.count >= GNL2_ARPND_MAX_ENTRIES) return HXK_LIMIT_EXCEEDED;
  auto* e = GNL2_New<GNL2_ArpNdEntry>();
  if (e == nullptr) return HXK_NO_MEMORY;
  ++t.count;
  *out = e;
  return HXK_OK;
}
// The bucket comes from e->ip, so the address must be filled in first. Inserting at the head makes
// the newest entry for an address the one Find returns.
void LinkHead(GNL2_ArpNdTable& t, Kind k, GNL2_ArpNdEntry* e) {
  GNL2_ArpNdEntry*& head = t.buckets[Bucket(k, e->ip)];
  e->next = head;
  head = e;
}
// The entry must be out of its bucket, or never linked, before this call; nothing here repairs the
// chain.
void FreeEntry(GNL2_ArpNdTable& t, Kind k, GNL2_ArpNdEntry* e, const Drop& d) {
  DropAllWaiters(e, k, d);
  GNL2_Free(e);
  --t.count;
}

// Removes every entry `choose` chooses (it may drop held requests first),
// dropping their held requests as `d` says.
template <class Choose>
void RemoveIf(GNL2_ArpNdTable& t, Kind k, const Drop& d, Choose choose) {
  const uint32_t buckets = k.nd ? GNL2_ND_BUCKETS : GNL2_ARP_BUCKETS;
  for (uint32_t b = 0; b < buckets; ++b) {
    for (GNL2_ArpNdEntry** p = &t.buckets[b]; *p != nullptr;) {
      // The predicate sees the entry while it is still linked and intact, which lets ageing change
      // its flags or drop its requests and still keep it.
      GNL2_ArpNdEntry* e = *p;
      if (choose(e)) {
        *p = e->next;
        FreeEntry(t, k, e, d);
      } else {
        p = &e->next;
      }
    }
  }
}
// A false return from the visitor ends the whole walk, not just the current bucket. The visitor
// must not free the entry, because its next link is read afterwards.
template <class Visit>
void ForEach(GNL2_ArpNdTable& t, Kind k, Visit visit) {
  const uint32_t buckets = k.nd ? GNL2_ND_BUCKETS : GNL2_ARP_BUCKETS;
  for (uint32_t b = 0; b < buckets; ++b)
    for (GNL2_ArpNdEntry* e = t.buckets[b]; e != nullptr; e = e->next)
      if (!visit(e)) return;
}

// Both callers run this with the table's write lock held, so the query functions must not take
// that lock again.
HXK_ReturnStatus Query(GNL2_Network* network, Kind k, const uint8_t* ip) {
  if (!k.nd) {
    uint32_t v4;
    std::memcpy(&v4, ip, 4);
    return GNL2_CPQueryARPv4(network, v4);
  }
  return GNL2_CPQueryNDv6(network, ip);
}

// A resolved entry answers: the MAC, or "unknown" for a negative answer.
HXK_ReturnStatus Answer(GNL2_ArpNdTable& t, GNL2_ArpNdEntry* e, uint8_t* outMac) {
  // Several lookups can be here at once under the shared read lock, so the bit is set atomically.
  // Ageing reads it to decide whether an expiring entry is worth another query.
  __atomic_or_fetch(&e->flags, GNL2_ARP_HIT, __ATOMIC_RELAXED);
  if (e->flags & GNL2_ARP_NEGATIVE) {
    if (Counting()) ++t.stats.negative;
    return HXK_NOT_FOUND;
  }
  std::memcpy(outMac, e->mac, 6);
  if (Counting()) ++t.stats.answered;
  return HXK_OK;
}

// The router's transmit attribute of a request, 0 when it has none: its
// answer or re-send carries it again.
uint64_t TxAttr(hxk_Pkt* pkt) {
  uint64_t v = 0;
  return pkt != nullptr && ozn_PktAttrGet(pkt, GNL2_ATTR_GNR_TX, &v) == HXK_OK ? v : 0;
}

// A heap copy of a traced request's round identifier; null (logged) when
// it cannot be had, and the request is held untraced.
uint8_t* CopyTFMeta(hxk_Pkt* pkt) {
  auto* copy = static_cast<uint8_t*>(GNL2_Alloc(GNL2_TF_META_LEN));
  if (copy == nullptr) {
    GNL2_ERR(HXK_NO_MEMORY, "Failed to allocate traceflow metadata");
    return nullptr;
  }
  // The call may hand back a second packet through whole. The metadata may lie inside it, so it is
  // released after the copy is made.
  hxk_Pkt* whole = nullptr;
  const hxk_uint8* meta = GNL2_TFPktMeta(pkt, &whole, "Failed to obtain traceflow metadata");
  if (meta != nullptr) {
    std::memcpy(copy, meta, GNL2_TF_META_LEN);
  } else {
    GNL2_Free(copy);
    copy = nullptr;
  }
  if (whole != nullptr) hxk_PktRelease(whole);
  return copy;
}

// HXK_OK means outMac is filled; HXK_NOT_FOUND is a negative answer. HXK_WOULD_BLOCK means the
// request is now held, and HXK_EALREADY that the same requester was waiting already. With any
// other status the request is not held and outMac is untouched.
HXK_ReturnStatus Lookup(Kind k, hxk_Pkt* pkt, GNL2_Port* port, const uint8_t* target, const uint8_t* reqIP,
                        const uint8_t* reqMac, uint8_t* outMac, bool traceflow) {
  GNL2_Network* network = port->network;
  GNL2_Switch* sw = network != nullptr ? network->sw : nullptr;
  if (sw == nullptr || sw->arpnd == nullptr) return HXK_FAILURE;
  GNL2_ArpNdTable& t = TableOf(sw, k);
  hxk_Spinlock lock = LockOf(sw, k);

  // Fast path: a resolved entry is answered under the read lock, without reaching the proxy and
  // sync checks below.
  hxk_SpinlockReadLock(lock);
  GNL2_ArpNdEntry* e = Find(t, k, target);
  if (e != nullptr && (e->flags & GNL2_ARP_RESOLVED)) {
    HXK_ReturnStatus st = Answer(t, e, outMac);
    hxk_SpinlockReadUnlock(lock);
    return st;
  }
  hxk_SpinlockReadUnlock(lock);

  // The lock cannot be upgraded in place, so another thread may have added, resolved or freed the
  // entry in the gap. The earlier pointer is therefore not reused, and the address is looked up
  // again below.
  hxk_SpinlockWriteLock(lock);
  HXK_ReturnStatus st = HXK_OK;
  const uint64_t now = NowMs();
  if (!GNL2_CPIsARPProxyEnabled(network)) {
    GNL2_LOG(5, "ARP proxy not enabled");
    st = HXK_NOT_SUPPORTED;
  } else if (GNL2_CPIsOutOfSync()) {
    st = kNotReady;
  } else if ((e = Find(t, k, target)) != nullptr && (e->flags & GNL2_ARP_RESOLVED)) {
    st = Answer(t, e, outMac);
  } else if (e != nullptr) {
    // Measured from the entry's last query, not from when this requester arrived, so a newcomer to
    // an old entry gets HXK_TIMEOUT at once. No new query is sent here; the entry is left to
    // ageing.
    bool timedOut = now - e->queryMs > GNL2_ARPND_QUERY_TIMEOUT_MS;
    if (timedOut) ++t.stats.queryTimeouts;
    GNL2_ArpWaiter* same = nullptr;
    // A requester is the same when port and sender address match; its MAC may have changed.
    for (GNL2_ArpWaiter* w = e->waiters; w != nullptr && same == nullptr; w = w->next)
      if (w->portID == port->portID && std::memcmp(w->ip, reqIP, k.keyLen()) == 0) same = w;
    if (same != nullptr && timedOut) {
      DropWaiters(e, k, Drop{network->instance, GNL2_ARPDROP_TIMEOUT}, [&](GNL2_ArpWaiter* w) { return w == same; });
      st = HXK_TIMEOUT;
    } else if (same != nullptr) {
      // The waiting request keeps its place in the queue but takes the newest MAC and transmit
      // attribute, so the answer goes to where the requester is now.
      std::memcpy(same->mac, reqMac, 6);
      same->txAttr = TxAttr(pkt);
      GNL2_LOG(5, "A duplicated request in queue");
      st = HXK_EALREADY;
    } else if (timedOut) {
      st = HXK_TIMEOUT;
    }
  } else if (!GNL2_CPPortQueryFreqControl(port)) {
    // The port's query rate is charged just for an address with no entry yet. Joining a pending
    // entry sends nothing and is not limited here.
    st = HXK_LIMIT_EXCEEDED;
  } else if ((st = NewEntry(t, &e)) != HXK_OK) {
    GNL2_ERR(st, "Failed to acquire %s entry", k.name());
    ++t.stats.acquireFails;
    e = nullptr;
  } else {
    std::memcpy(e->ip, target, k.keyLen());
    std::memset(e->mac, 0xff, 6);
    // The query goes out before the entry is linked, so on failure the entry can be freed without
    // touching a bucket. An answer cannot slip in between, because Learn needs the write lock held
    // here.
    if ((st = Query(network, k, target)) != HXK_OK) {
      if (k.nd) GNL2_ERR(st, "Failed to send CP query for ND");
      FreeEntry(t, k, e, Drop{network->instance, GNL2_ARPDROP_EXPIRED});
      e = nullptr;
    } else {
      e->flags = GNL2_ARP_FRESH | GNL2_ARP_HIT;
      e->queryMs = now;
      LinkHead(t, k, e);
    }
  }

  // Still asking: hold the request until the answer comes.
  if (st == HXK_OK && e != nullptr && !(e->flags & GNL2_ARP_RESOLVED)) {
    GNL2_ArpWaiter* w = nullptr;
    // A place is reserved first and given back if it was beyond the limit. With a limit of 3, the
    // fourth caller reads 3 and undoes its add. On either failure the entry stays and its query
    // goes on, so a later request can still profit from the answer.
    if (RequestCount(k).fetch_add(1) >= GNL2_ARPND_MAX_REQUESTS) {
      RequestCount(k).fetch_sub(1);
      st = HXK_LIMIT_EXCEEDED;
    } else if ((w = GNL2_New<GNL2_ArpWaiter>()) == nullptr) {
      RequestCount(k).fetch_sub(1);
      st = HXK_NO_MEMORY;
    }
    if (w == nullptr) {
      GNL2_ERR(st, "Failed to allocate %s request", k.name());
    } else {
      std::memcpy(w->ip, reqIP, k.keyLen());
      std::memcpy(w->mac, reqMac, 6);
      w->portID = port->portID;
      w->txAttr = TxAttr(pkt);
      // Appended at the tail, so the list handed over by Learn is in order of arrival.
      GNL2_ArpWaiter** tail = &e->waiters;
      while (*tail != nullptr) tail = &(*tail)->next;
      *tail = w;
      if (traceflow) w->tfMeta = CopyTFMeta(pkt);
      if (Counting()) ++t.stats.held;
      st = HXK_WOULD_BLOCK;
    }
  }
  hxk_SpinlockWriteUnlock(lock);
  return st;
}

// Updates an existing entry and never creates one: an unknown address gives HXK_NOT_FOUND. The
// answer and refresh modes store the MAC; any other mode marks the entry negative. On return
// *waiters is null or a list the caller must dispose of.
HXK_ReturnStatus Learn(Kind k, GNL2_Network* network, const uint8_t* ip, const uint8_t* mac, uint32_t mode,
                       GNL2_ArpWaiter** waiters) {
  *waiters = nullptr;
  if (!GNL2_CPIsARPProxyEnabled(network)) return HXK_NOT_SUPPORTED;
  GNL2_Switch* sw = network->sw;
  if (sw == nullptr || sw->arpnd == nullptr) return HXK_FAILURE;
  GNL2_ArpNdTable& t = TableOf(sw, k);
  hxk_Spinlock lock = LockOf(sw, k);
  hxk_SpinlockWriteLock(lock);
  HXK_ReturnStatus st = HXK_OK;
  GNL2_ArpNdEntry* e = nullptr;
  // Checked again because the setting may have changed while this thread waited for the lock.
  if (!GNL2_CPIsARPProxyEnabled(network)) {
    st = HXK_NOT_SUPPORTED;
  } else if ((e = Find(t, k, ip)) == nullptr) {
    if (Counting()) ++t.stats.learnMisses;
    st = HXK_NOT_FOUND;
  } else if (mode == GNL2_LEARN_REFRESH && !(e->flags & GNL2_ARP_RESOLVED)) {
    // A refresh does not settle a pending query. The call returns HXK_OK with no waiters, and the
    // held requests stay until a real answer or a timeout.
    e = nullptr;
  } else {
    e->flags |= GNL2_ARP_RESOLVED | GNL2_ARP_FRESH;
    if (mode != GNL2_LEARN_ANSWER && mode != GNL2_LEARN_REFRESH) {
      e->flags |= GNL2_ARP_NEGATIVE;
      if (Counting()) ++t.stats.negativeAnswers;
    } else {
      std::memcpy(e->mac, mac, 6);
      e->flags &= static_cast<uint8_t>(~GNL2_ARP_NEGATIVE);
      GNL2_LOG(5, "Updated %s entry%s%s%s", k.name(), k.nd ? ": " : "[", IpText(k, ip).s, k.nd ? "" : "]");
      if (Counting()) ++t.stats.learned;
    }
    *waiters = e->waiters;
    // The entry must let go of the list, or its later removal would free requests the caller now
    // owns.
    e->waiters = nullptr;
  }
  hxk_SpinlockWriteUnlock(lock);
  // Handed over: the caller owns them now, but they stop counting as held.
  for (GNL2_ArpWaiter* w = *waiters; w != nullptr; w = w->next) RequestCount(k).fetch_sub(1);
  return st;
}

bool DetachedLogged(GNL2_Network* network) {
  if (network->instance != nullptr && network->sw != nullptr && network->sw->arpnd != nullptr) return false;
  GNL2_ERR(HXK_FAILURE, "Network already detached");
  return true;
}

void Reset(Kind k, GNL2_Network* network) {
  if (DetachedLogged(network)) return;
  GNL2_Switch* sw = network->sw;
  // Held requests go with their entries and are reported with the reset reason.
  hxk_SpinlockWriteLock(LockOf(sw, k));
  RemoveIf(TableOf(sw, k), k, Drop{network->instance, GNL2_ARPDROP_RESET}, [](GNL2_ArpNdEntry*) { return true; });
  hxk_SpinlockWriteUnlock(LockOf(sw, k));
}

HXK_ReturnStatus Delete(Kind k, GNL2_Network* network, const uint8_t* ip, const uint8_t* mac) {
  GNL2_Switch* sw = network->sw;
  if (sw == nullptr || sw->arpnd == nullptr) return HXK_FAILURE;
  bool found = false;
  hxk_SpinlockWriteLock(LockOf(sw, k));
  // Covers the whole table rather than one bucket, so duplicates of the address with this MAC all
  // go.
  RemoveIf(TableOf(sw, k), k, Drop{network->instance, GNL2_ARPDROP_DELETED}, [&](GNL2_ArpNdEntry* e) {
    // The MAC must match too, so a delete for an old binding leaves an entry that has since learnt
    // another MAC.
    if (std::memcmp(e->ip, ip, k.keyLen()) != 0 || std::memcmp(e->mac, mac, 6) != 0) return false;
    if (k.nd) GNL2_LOG(5, "Delete ND entry %s", IpText(k, ip).s);
    else GNL2_LOG(5, "Delete ARP entry[%s]", IpText(k, ip).s);
    found = true;
    return true;
  });
  hxk_SpinlockWriteUnlock(LockOf(sw, k));
  return found ? HXK_OK : HXK_NOT_FOUND;
}

// Walks every entry in bucket order, under the table's read lock.
template <class Visit>
void Walk(Kind k, GNL2_Network* network, Visit visit) {
  // Callers check the switch and its tables first. The visitor runs under a spinlock and must not
  // take the table's lock itself.
  GNL2_Switch* sw = network->sw;
  hxk_SpinlockReadLock(LockOf(sw, k));
  ForEach(TableOf(sw, k), k, visit);
  hxk_SpinlockReadUnlock(LockOf(sw, k));
}

// Stops at the first entry that cannot be had and returns that status; the entries restored before
// it stay. Held requests are not part of a record, so a restored pending entry starts with none.
template <class Record>
HXK_ReturnStatus Restore(Kind k, GNL2_Network* network, const Record* records, uint32_t count) {
  GNL2_Switch* sw = network->sw;
  if (sw == nullptr || sw->arpnd == nullptr) return HXK_FAILURE;
  GNL2_ArpNdTable& t = TableOf(sw, k);
  HXK_ReturnStatus st = HXK_OK;
  hxk_SpinlockWriteLock(LockOf(sw, k));
  for (uint32_t i = 0; i < count; ++i) {
    GNL2_ArpNdEntry* e = nullptr;
    if ((st = NewEntry(t, &e)) != HXK_OK) {
      GNL2_ERR(st, "Failed to acquire %s entry", k.name());
      break;
    }
    uint64_t ms;
    // Copied bytewise, so the record's field need not be aligned for a 64-bit load. The saved
    // query time is kept rather than restarted.
    std::memcpy(&ms, &records[i].queryMs, 8);
    e->queryMs = ms;
    std::memcpy(e->ip, &records[i].ip, k.keyLen());
    std::memcpy(e->mac, records[i].mac, 6);
    e->flags = records[i].flags;
    LinkHead(t, k, e);
  }
  hxk_SpinlockWriteUnlock(LockOf(sw, k));
  return st;
}

// An entry passes through three stages, one for each pass that does work: fresh becomes aged, aged
// loses its mark, and the third pass queries again or removes it. Each of the first two clears the
// hit bit, so just a lookup since the previous pass earns a new query.
void Age(Kind k, GNL2_Network* network) {
  GNL2_Switch* sw = network->sw;
  GNL2_ArpNdTable& t = TableOf(sw, k);
  uint32_t agingUs = k.nd ? gnl2CPCfgParams.ndAgeingUs : gnl2CPCfgParams.arpAgeingUs;
  // A third of the ageing time, in seconds, taken as a number of calls. 180,000,000 microseconds
  // gives 60 for ARP and 61 for ND, and an entry is decided on the third such pass.
  uint32_t period = agingUs / 3000000u + (k.nd ? 1 : 0);
  // An ARP ageing time under three seconds divides to 0, which would be a division by zero in the
  // modulo below.
  if (period == 0) period = 1;
  if (++t.tick % period != 0) return;
  const uint64_t now = NowMs();
  const bool counted = Counting();
  const Drop timedOut{network->instance, GNL2_ARPDROP_TIMEOUT}, expired{network->instance, GNL2_ARPDROP_EXPIRED};
  hxk_SpinlockWriteLock(LockOf(sw, k));
  RemoveIf(t, k, expired, [&](GNL2_ArpNdEntry* e) {
    // Requests that waited too long are released ahead of the entry, which still goes through its
    // own stages below.
    if (!(e->flags & GNL2_ARP_RESOLVED) && now - e->queryMs > GNL2_ARPND_QUERY_TIMEOUT_MS && e->waiters != nullptr) {
      t.stats.agingDrops += DropAllWaiters(e, k, timedOut);
      if (k.nd)
        GNL2_ERR(HXK_FAILURE, "Release ND requests[%s] after CP query timeout", IpText(k, e->ip).s);
      else
        GNL2_ERR(HXK_FAILURE, "Release ARP requests[%s] after CP query timeout", IpText(k, e->ip).s);
    }
    if (e->flags & GNL2_ARP_FRESH) {
      e->flags = static_cast<uint8_t>((e->flags & ~(GNL2_ARP_FRESH | GNL2_ARP_HIT)) | GNL2_ARP_AGED);
      return false;
    }
    if (e->flags & GNL2_ARP_AGED) {
      e->flags &= static_cast<uint8_t>(~(GNL2_ARP_AGED | GNL2_ARP_HIT));
      return false;
    }
    if (counted) ++t.stats.aged;
    if (e->flags & GNL2_ARP_HIT) {
      if (counted) ++t.stats.agingQueries;
      if (Query(network, k, e->ip) == HXK_OK) {
        // This also clears the resolved and negative bits, so lookups are held again until the
        // control plane answers, and a refresh cannot resolve the entry meanwhile.
        e->flags = GNL2_ARP_FRESH;
        e->queryMs = now;
        return false;
      }
    }
    // Dropped here rather than left to the removal so that they are counted; FreeEntry then finds
    // none. A failed repeat query ends here as well.
    t.stats.agingDrops += DropAllWaiters(e, k, expired);
    return true;
  });
  hxk_SpinlockWriteUnlock(LockOf(sw, k));
  GNL2_LOG(5, "%s table ageing complete", k.name());
}

}  // namespace

// On failure arpnd stays null, which the other entry points test before they touch a table.
HXK_ReturnStatus GNL2_ArpNdInit(GNL2_Switch* sw) {
  sw->arpnd = GNL2_New<GNL2_ArpNdTables>();
  return sw->arpnd != nullptr ? HXK_OK : HXK_NO_MEMORY;
}

// Takes no lock, so the caller must ensure nobody else is using the tables. Traced requests are
// reported without an instance.
void GNL2_ArpNdDestroy(GNL2_Switch* sw) {
  if (sw->arpnd == nullptr) return;
  const Drop gone{nullptr, GNL2_ARPDROP_SWITCH_GONE};
  RemoveIf(sw->arpnd->arp, kArp, gone, [](GNL2_ArpNdEntry*) { return true; });
  RemoveIf(sw->arpnd->nd, kNd, gone, [](GNL2_ArpNdEntry*) { return true; });
  GNL2_Free(sw->arpnd);
  sw->arpnd = nullptr;
}

void GNL2_AgeArpNdTables(GNL2_Network* network) {
  // The one proxy setting governs both tables. While it is off the ticks do not advance either, so
  // ageing pauses and then resumes where it stopped.
  if (network->sw == nullptr || network->sw->arpnd == nullptr || !GNL2_CPIsARPProxyEnabled(network)) return;
  Age(kArp, network);
  Age(kNd, network);
}

HXK_ReturnStatus GNL2_SwLookupARP(hxk_Pkt* pkt, GNL2_Port* port, uint32_t target, uint32_t reqIP,
                                  const uint8_t* reqMac, uint8_t* outMac, bool traceflow) {
  // The addresses are read as bytes in memory, so they must be in network order for Bucket to find
  // the last octet at index 3.
  return Lookup(kArp, pkt, port, reinterpret_cast<const uint8_t*>(&target), reinterpret_cast<const uint8_t*>(&reqIP),
                reqMac, outMac, traceflow);
}
HXK_ReturnStatus GNL2_SwLookupND(hxk_Pkt* pkt, GNL2_Port* port, const uint8_t* target, const uint8_t* reqIP,
                                 const uint8_t* reqMac, uint8_t* outMac, bool traceflow) {
  return Lookup(kNd, pkt, port, target, reqIP, reqMac, outMac, traceflow);
}

HXK_ReturnStatus GNL2_SwLearnARP(GNL2_Network* network, uint32_t ip, const uint8_t* mac, uint32_t mode,
                                 GNL2_ArpWaiter** waiters) {
  return Learn(kArp, network, reinterpret_cast<const uint8_t*>(&ip), mac, mode, waiters);
}
HXK_ReturnStatus GNL2_SwLearnND(GNL2_Network* network, const uint8_t* ip, const uint8_t* mac, uint32_t mode,
                                GNL2_ArpWaiter** waiters) {
  static const uint8_t kZero[16] = {};
  // An all-zero address never reaches the table: the caller gets HXK_OK and an empty list.
  if (std::memcmp(ip, kZero, 16) == 0) {
    *waiters = nullptr;
    GNL2_LOG(5, "Rcvd a ND pkt with zero IP");
    return HXK_OK;
  }
  return Learn(kNd, network, ip, mac, mode, waiters);
}

// For lists handed out by Learn, which has already taken them off the request count; lowering it
// here would count them twice.
void GNL2_FreeWaiters(GNL2_ArpWaiter* list, bool) {
  while (list != nullptr) {
    GNL2_ArpWaiter* next = list->next;
    GNL2_Free(list->tfMeta);
    GNL2_Free(list);
    list = next;
  }
}

HXK_ReturnStatus GNL2AddNDEntryManually(GNL2_Network* network, const uint8_t* ip, const uint8_t* mac) {
  GNL2_Switch* sw = network->sw;
  if (sw == nullptr || sw->arpnd == nullptr) return HXK_FAILURE;
  GNL2_ArpNdTable& t = sw->arpnd->nd;
  GNL2_LOG(3, "ND IPv6 addr- %s", IpText(kNd, ip).s);
  GNL2_LOG(3, "ND mac addr- " GNL2_MACFMT, GNL2_MACARG(mac));
  hxk_SpinlockWriteLock(GNL2_L(sw->ndLock));
  GNL2_ArpNdEntry* e = nullptr;
  HXK_ReturnStatus st = NewEntry(t, &e);
  if (st == HXK_OK) {
    std::memcpy(e->ip, ip, 16);
    std::memcpy(e->mac, mac, 6);
    // Resolved from the start, so no query is sent. The entry ages like a learnt one, and when
    // still in use it is then queried from the control plane.
    e->flags = GNL2_ARP_RESOLVED | GNL2_ARP_HIT | GNL2_ARP_FRESH;
    e->queryMs = NowMs();
    LinkHead(t, kNd, e);
  } else {
    ++t.stats.manualFails;
  }
  hxk_SpinlockWriteUnlock(GNL2_L(sw->ndLock));
  if (st != HXK_OK) GNL2_ERR(st, "Failed to acquire ND entry for manual addition");
  return st;
}

HXK_ReturnStatus GNL2_SwDelARPEntry(GNL2_Network* network, uint32_t ip, const uint8_t* mac) {
  return Delete(kArp, network, reinterpret_cast<const uint8_t*>(&ip), mac);
}
HXK_ReturnStatus GNL2_SwDelNDEntry(GNL2_Network* network, const uint8_t* ip, const uint8_t* mac) {
  return Delete(kNd, network, ip, mac);
}
void GNL2_SwResetARPTable(GNL2_Network* network) { Reset(kArp, network); }
void GNL2_SwResetNDTable(GNL2_Network* network) { Reset(kNd, network); }

HXK_ReturnStatus GNL2_SwDumpARPTable(GNL2_Network* network, GNL2_ARPDumpItem* items, uint32_t* count) {
  *count = 0;
  if (DetachedLogged(network)) return HXK_FAILURE;
  // Lock order: the network lock first, then the table lock inside Walk.
  GNL2_NetworkLockNonexcl(network);
  Walk(kArp, network, [&](GNL2_ArpNdEntry* e) {
    GNL2_ARPDumpItem& it = items[(*count)++];
    std::memcpy(&it.ip, e->ip, 4);
    std::memcpy(it.mac, e->mac, 6);
    it.flags = e->flags;
    // Tested after the write, so the items array must have room for GNL2_ARPND_MAX_ENTRIES.
    // Pending entries are included, and their flags tell them apart.
    return *count < GNL2_ARPND_MAX_ENTRIES;
  });
  GNL2_NetworkUnlockNonexcl(network);
  return HXK_OK;
}
HXK_ReturnStatus GNL2_SwDumpNDTable(GNL2_Network* network, GNL2_NDDumpItem* items, uint32_t* count) {
  *count = 0;
  if (DetachedLogged(network)) return HXK_FAILURE;
  GNL2_NetworkLockNonexcl(network);
  Walk(kNd, network, [&](GNL2_ArpNdEntry* e) {
    GNL2_NDDumpItem& it = items[(*count)++];
    std::memcpy(it.ip, e->ip, 16);
    std::memcpy(it.mac, e->mac, 6);
    it.flags = e->flags;
    // Set explicitly so that no stale bytes of the caller's buffer remain in the item.
    it.unused = 0;
    return *count < GNL2_ARPND_MAX_ENTRIES;
  });
  GNL2_NetworkUnlockNonexcl(network);
  return HXK_OK;
}

uint32_t GNL2_SwCopyARPEntries(GNL2_Network* network, GNL2_ARPRecord* records, uint32_t capacity) {
  uint32_t n = 0;
  if (network->sw == nullptr || network->sw->arpnd == nullptr) return 0;
  bool full = false;
  Walk(kArp, network, [&](GNL2_ArpNdEntry* e) {
    // Sets the flag and stops the walk in one expression. It is reached just when an entry is left
    // over: two entries in a capacity of 2 log nothing, a third logs that 2 were copied.
    if (n >= capacity) return !(full = true);
    GNL2_ARPRecord& r = records[n++];
    uint64_t ms = e->queryMs;
    std::memcpy(&r.queryMs, &ms, 8);
    std::memcpy(&r.ip, e->ip, 4);
    std::memcpy(r.mac, e->mac, 6);
    r.flags = e->flags;
    return true;
  });
  if (full) GNL2_ERR(HXK_LIMIT_EXCEEDED, "The remaining buffer is too small. Totally %u ARP entries copied", n);
  return n;
}
uint32_t GNL2_SwCopyNDEntries(GNL2_Network* network, GNL2_NDRecord* records, uint32_t capacity) {
  uint32_t n = 0;
  if (network->sw == nullptr || network->sw->arpnd == nullptr) return 0;
  bool full = false;
  Walk(kNd, network, [&](GNL2_ArpNdEntry* e) {
    if (n >= capacity) return !(full = true);
    GNL2_NDRecord& r = records[n++];
    // Goes through a local so that the record's field can be written bytewise, whatever its
    // alignment.
    uint64_t ms = e->queryMs;
    std::memcpy(&r.queryMs, &ms, 8);
    std::memcpy(r.ip, e->ip, 16);
    std::memcpy(r.mac, e->mac, 6);
    r.flags = e->flags;
    r.unused = 0;
    return true;
  });
  if (full) GNL2_ERR(HXK_LIMIT_EXCEEDED, "The remaining buffer is too small. Totally %u ND entries copied", n);
  return n;
}

HXK_ReturnStatus GNL2_SwRestoreARPEntries(GNL2_Network* network, const GNL2_ARPRecord* records, uint32_t count) {
  return Restore(kArp, network, records, count);
}
HXK_ReturnStatus GNL2_SwRestoreNDEntries(GNL2_Network* network, const GNL2_NDRecord* records, uint32_t count) {
  return Restore(kNd, network, records, count);
}

void GNL2_SwDestroyPort(GNL2_Port* port) {
  GNL2_Network* network = port->network;
  if (network == nullptr || network->sw == nullptr || network->sw->arpnd == nullptr) return;
  // Each table is locked in turn, never both together. Entries stay, since other ports may be
  // waiting for the same address; just this port's held requests are dropped.
  for (Kind k : {kArp, kNd}) {
    hxk_SpinlockWriteLock(LockOf(network->sw, k));
    ForEach(TableOf(network->sw, k), k, [&](GNL2_ArpNdEntry* e) {
      DropWaiters(e, k, Drop{network->instance, GNL2_ARPDROP_PORT_GONE},
                  [&](GNL2_ArpWaiter* w) { return w->portID == port->portID; });
      return true;
    });
    hxk_SpinlockWriteUnlock(LockOf(network->sw, k));
  }
}
