// Tunnel BFD sessions: the per-instance session and overflow tables, the
// BFD module's sessions behind them, stale marking across agent sessions,
// and BFD state changes turned into VTEP reachability and MTEP choice.
#include "gnl2_bfd.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

#include "gnl2_dev.h"

// Keeps one BFD session per pair of local and remote tunnel addresses in an instance, shared by
// the networks (L2) and routing domains (L3) that use the tunnel; their ids hang on the session as
// spans. Creating adds a span and, if needed, the session; deleting takes a span away and ends the
// session with its last one. Requests refused at the module-wide limit are parked and tried again
// when a deletion or the stale sweep makes room. State reports pass from the BFD module's callback
// through a helper task into the reachability bits of the spans' VTEPs.
std::atomic<uint64_t> gnl2BFDCount{0};
// Source port for the next new session, shared by the sessions of all instances. It is a plain
// variable, so two creations must not run at once; RealizeOne creates under the BFD module's
// global write lock.
uint16_t bfdNextSrcPort = GNL2_BFD_FIRST_SRC_PORT;
// Milliseconds that stale sessions and parked requests get before the sweep, 60 seconds by
// default. A negative value means they do not expire.
int64_t gnl2BFDExpTime = 60000;

namespace {

using gnl2dev::Put16;
using gnl2dev::Put32;

// Two 4-byte IPv4 addresses, local first, then remote. GNL2_BFDGetSession builds its search key in
// the same order.
constexpr uint32_t kSessionKeyLen = 8;

// Keys are handled as raw bytes, so whatever goes into a key must have one fixed byte form; this
// is why short span ids are padded with zeros. Returns null if the allocation fails, which the two
// callers turn into HXK_NO_MEMORY.
ozn_HashTable* NewTable(uint32_t keyLen, uint32_t keyOffset) {
  auto* t = static_cast<ozn_HashTable*>(GNL2_Alloc(OZN_HASH_LIST_TABLE_SIZE(GNL2_BFD_BUCKETS)));
  if (t == nullptr) return nullptr;
  ozn_HashListInit(t, reinterpret_cast<hxk_uint64>(gnl2HeapID), GNL2_BFD_BUCKETS, keyLen, keyOffset, 0, OZN_HASH_KEY_BYTES,
                   OZN_HASH_BUCKET_UNLIMITED, nullptr, nullptr);
  return t;
}

GNL2_BFDSession* SessionOf(ozn_HashLink* l) { return GNL2_CONTAINER(l, GNL2_BFDSession, link); }
GNL2_BFDOverflowEntry* OverflowOf(ozn_HashLink* l) { return GNL2_CONTAINER(l, GNL2_BFDOverflowEntry, link); }

// ---- reachability bits ----
uint32_t BitsSet(const GNL2_BitVector* bv) {
  // A VTEP without a bit vector counts as reachable from no endpoint. The other bit helpers accept
  // null too.
  if (bv == nullptr) return 0;
  uint32_t n = 0;
  for (uint32_t w : bv->words) n += static_cast<uint32_t>(std::popcount(w));
  return n;
}
// The bit number is split into a word and a place in it: endpoint 37 is word 1 (37 >> 5), bit 5
// (37 & 31). The mask with 3 keeps the word index within 0 to 3.
bool BitIsSet(const GNL2_BitVector* bv, uint32_t bit) {
  return bv != nullptr && (bv->words[(bit >> 5) & 3] & (1u << (bit & 31))) != 0;
}
void BitClear(GNL2_BitVector* bv, uint32_t bit) {
  if (bv) bv->words[(bit >> 5) & 3] &= ~(1u << (bit & 31));
}
void BitSet(GNL2_BitVector* bv, uint32_t bit) {
  if (bv) GNL2_BitVectorSet(bv, bit);
}
void BitsFill(GNL2_BitVector* bv) {
  if (bv) std::memset(bv->words, 0xff, sizeof bv->words);
}

// Brings a span id to its 16-byte form. An L2 id is a 4-byte VNI, so just 4 bytes are read from
// the source and the rest stays zero; this lets two copies of the same VNI match when compared as
// part of a key.
void SpanId(uint32_t type, const uint8_t* spanId, uint8_t* out) {
  std::memset(out, 0, 16);
  std::memcpy(out, spanId, type == GNL2_BFD_SPAN_L2 ? 4 : 16);
}
// Copied out byte by byte because the id sits in a byte array with no promise of alignment.
uint32_t VniOf(const uint8_t* id) {
  uint32_t v;
  std::memcpy(&v, id, 4);
  return v;
}
// The type is compared first, since a VNI and the first bytes of a routing domain's id could be
// equal.
bool SameSpan(const GNL2_BFDVtepSpan* s, uint32_t type, const uint8_t* id) {
  return s->type == type && std::memcmp(s->id, id, type == GNL2_BFD_SPAN_L2 ? 4 : 16) == 0;
}

// Layout of an overflow key: local address at 0, remote at 4, span type at 8, padded span id at 12
// to 27. RealizeOne and GNL2_BFDDumpOverflow read the fields back at these offsets, so a change
// here must be made there as well.
void OverflowKey(uint32_t local, uint32_t remote, uint32_t type, const uint8_t* spanId, uint8_t* key) {
  std::memcpy(key, &local, 4);
  std::memcpy(key + 4, &remote, 4);
  std::memcpy(key + 8, &type, 4);
  SpanId(type, spanId, key + 12);
}

// Leaves an empty but usable list, because GNL2_BFDCreateSession goes on to add a span to a stale
// session it has just emptied.
void FreeSpans(GNL2_BFDSession* s) {
  for (GNL2_BFDVtepSpan *sp = s->spanHead, *next; sp; sp = next) {
    next = sp->next;
    GNL2_Free(sp);
  }
  s->spanHead = s->spanTail = nullptr;
}

// Off-subnet remotes are reached through the default gateway.
void SetDestinationMac(GNL2_BFDSession* s, const GNL2_Hxknic* h, const GNL2VTEP* v) {
  if (((v->ip ^ h->ip) & h->netmask) == 0) {
    std::memcpy(s->dstMac, v->mac, 6);
    return;
  }
  uint8_t gw[6];
  if (GNL2_GetDefaultGWMAC(gw)) {
    std::memcpy(s->dstMac, gw, 6);
    GNL2_ALWAYS("BFD add remote gateway address " GNL2_MACFMT " for remote IP " GNL2_IPFMT, GNL2_MACARG(gw),
                GNL2_IPARG(v->ip));
  } else {
    // With no gateway MAC known, the session is still set up with the VTEP's MAC. A later add of a
    // span to the same session runs this choice again.
    std::memcpy(s->dstMac, v->mac, 6);
    GNL2_ERR(HXK_BAD_PARAM, "BFD add remote gateway unresolved");
  }
}

// Does nothing without a handle, so it can be called for a session made while BFD was disabled. It
// must come before FreeSession: the BFD module holds the session's address as user data and passes
// it to the callbacks.
void DeleteBFDModuleSession(GNL2_BFDSession* s) {
  if (s->handle == nullptr) return;
  HXK_ReturnStatus st = BFD_DeleteSession(s->handle);
  if (st != HXK_OK) GNL2_ERR(st, "BFD_DeleteSession failed with error: ");
  s->handle = nullptr;
}

// Out of the table and freed; the BFD module's session is already gone.
void FreeSession(GNL2_BFDConfig* cfg, GNL2_BFDSession* s) {
  // The bucket is computed from the key inside the session, so the unlinking has to come before
  // the free.
  ozn_HashListRemove(cfg->sessions, ozn_HashListBucketOf(cfg->sessions, s->key), &s->link);
  FreeSpans(s);
  GNL2_DestroyLock(&s->lock);
  GNL2_Free(s);
  gnl2BFDCount.fetch_sub(1);
}

// Unlinks and frees in one step; the caller must not touch the entry afterwards.
void RemoveOverflow(GNL2_BFDConfig* cfg, GNL2_BFDOverflowEntry* e) {
  ozn_HashListRemove(cfg->overflow, ozn_HashListBucketOf(cfg->overflow, e->key), &e->link);
  GNL2_Free(e);
}

// The callback returns true to go on and false to stop. Some callbacks remove the entry they are
// given, so the walk must not need that entry once the callback returns. A missing table counts as
// a complete walk.
bool ForEachOverflow(GNL2_BFDConfig* cfg, bool (*fn)(GNL2_BFDConfig*, GNL2_BFDOverflowEntry*, void*), void* ctx) {
  if (cfg->overflow == nullptr) return true;
  struct W {
    GNL2_BFDConfig* cfg;
    bool (*fn)(GNL2_BFDConfig*, GNL2_BFDOverflowEntry*, void*);
    void* ctx;
  } w{cfg, fn, ctx};
  return ozn_HashListIterate(
             cfg->overflow,
             [](ozn_HashTable*, ozn_HashLink* l, void* d) {
               auto* w = static_cast<W*>(d);
               return w->fn(w->cfg, OverflowOf(l), w->ctx) ? 1 : 0;
             },
             &w) != 0;
}

// Parks a request while the module is at its limit; the same request twice
// is one entry.
void Park(GNL2_BFDConfig* cfg, uint32_t local, uint32_t remote, uint32_t type, const uint8_t* spanId) {
  uint8_t key[GNL2_BFD_OVERFLOW_KEY_LEN];
  OverflowKey(local, remote, type, spanId, key);
  if (ozn_HashLink* l = ozn_HashFind(cfg->overflow, key)) {
    // A request announced again after the agent re-opened is wanted once more, so the sweep must
    // keep it.
    OverflowOf(l)->stale = 0;
    return;
  }
  auto* e = GNL2_New<GNL2_BFDOverflowEntry>();
  if (e == nullptr) return;
  std::memcpy(e->key, key, sizeof key);
  ozn_HashListInsertTail(cfg->overflow, ozn_HashListBucketOf(cfg->overflow, e->key), &e->link);
}

void LogSpan(const char* what, uint32_t local, uint32_t remote, uint32_t type, const uint8_t* spanId) {
  if (type == GNL2_BFD_SPAN_L2)
    GNL2_LOG(3, "%s BFD session " GNL2_IPFMT " -> " GNL2_IPFMT ", spanType: L2, vni: %u, ", what, GNL2_IPARG(local),
             GNL2_IPARG(remote), VniOf(spanId));
  else
    GNL2_LOG(3, "%s BFD session " GNL2_IPFMT " -> " GNL2_IPFMT ", spanType: L3, routingDomain: " GNL2_UUIDFMT, what,
             GNL2_IPARG(local), GNL2_IPARG(remote), GNL2_UUIDARG(spanId));
}

void RealizeOverflow(GNL2_Instance* in, bool lockHeld);

}  // namespace

// ---- tables ----
uint32_t GNL2_BFDAllocSize() { return 196744; }

HXK_ReturnStatus GNL2_BFDAllocTable(GNL2_BFDConfig* cfg) {
  cfg->disabled = 0;
  cfg->encapType = GNL2_ENCAP_GENEVE;
  cfg->latencyFlags = 0;
  cfg->timing = {1000, 3};
  // Keeps GNL2_BFDSessionTimerCB idle until GNL2_BFDSetSessionTimer sets a real deadline.
  cfg->staleExpiry = GNL2_NEVER;
  cfg->sessions = NewTable(kSessionKeyLen, offsetof(GNL2_BFDSession, key));
  if (cfg->sessions != nullptr) return HXK_OK;
  GNL2_ERR(HXK_NO_MEMORY, "Failed to create hash table");
  return HXK_NO_MEMORY;
}

HXK_ReturnStatus GNL2_BFDAllocOverflowTable(GNL2_BFDConfig* cfg) {
  cfg->overflow = NewTable(GNL2_BFD_OVERFLOW_KEY_LEN, offsetof(GNL2_BFDOverflowEntry, key));
  if (cfg->overflow != nullptr) return HXK_OK;
  GNL2_ERR(HXK_NO_MEMORY, "Failed to create BFD overflow table");
  return HXK_NO_MEMORY;
}

// Frees the table alone, not the sessions linked in it, so GNL2_BFDDeleteInstanceSessions has to
// empty it first. The null pointer makes later lookups find nothing and walks end at once.
void GNL2_BFDReleaseTable(GNL2_BFDConfig* cfg) {
  if (cfg->sessions) GNL2_Free(cfg->sessions);
  cfg->sessions = nullptr;
}
void GNL2_BFDReleaseOverflowTable(GNL2_BFDConfig* cfg) {
  if (cfg->overflow) GNL2_Free(cfg->overflow);
  cfg->overflow = nullptr;
}

// Same contract as ForEachOverflow: true from the callback continues, false stops, and the result
// tells whether the walk ran to its end. It takes no lock; the callers here hold the BFD module's
// global lock, for writing if they change or free sessions.
bool GNL2BFDForEachSession(GNL2_BFDConfig* cfg, bool (*fn)(ozn_HashTable*, GNL2_BFDSession*, void*), void* ctx) {
  if (cfg->sessions == nullptr) return true;
  struct W {
    bool (*fn)(ozn_HashTable*, GNL2_BFDSession*, void*);
    void* ctx;
  } w{fn, ctx};
  return ozn_HashListIterate(
             cfg->sessions,
             [](ozn_HashTable* t, ozn_HashLink* l, void* d) {
               auto* w = static_cast<W*>(d);
               return w->fn(t, SessionOf(l), w->ctx) ? 1 : 0;
             },
             &w) != 0;
}

// The returned pointer carries no reference. It stays good only while the caller keeps the lock
// that stops sessions from being freed.
GNL2_BFDSession* GNL2_BFDGetSession(GNL2_BFDConfig* cfg, uint32_t localIP, uint32_t remoteIP) {
  if (cfg->sessions == nullptr) return nullptr;
  const uint32_t key[2] = {localIP, remoteIP};
  ozn_HashLink* l = ozn_HashFind(cfg->sessions, key);
  return l ? SessionOf(l) : nullptr;
}

// ---- spans' VTEPs ----
bool GNL2BFDSpanVTEP(GNL2_Instance* in, uint32_t type, const uint8_t* id, uint32_t remoteIP, bool excl,
                     GNL2_BFDSpanRef* ref) {
  *ref = {};
  ref->excl = excl;
  if (type == GNL2_BFD_SPAN_L2) {
    GNL2_Network* n = GNL2_GetNetworkByGNL2IDLocked(in, VniOf(id));
    if (n == nullptr) return false;
    excl ? GNL2_NetworkLockExcl(n) : GNL2_NetworkLockNonexcl(n);
    ref->network = n;
    ref->list = &n->vteps;
    ref->vtep = GNL2_GetNetworkVTEPByIPLocked(n, remoteIP);
  } else {
    GNL2_RoutingDomain* rd = GNL2_GetRoutingDomainByIDLocked(in, id);
    if (rd == nullptr) return false;
    excl ? GNL2_RoutingDomainLockExcl(rd) : GNL2_RoutingDomainLockNonexcl(rd);
    ref->rd = rd;
    ref->list = &rd->vteps;
    ref->vtep = GNL2_GetRoutingDomainVTEPByIPLocked(rd, remoteIP);
  }
  if (ref->vtep != nullptr) return true;
  // The owner was found and locked but has no VTEP for this address, so its lock is given back
  // here.
  GNL2BFDSpanRelease(ref);
  return false;
}

// Unlocks in the mode recorded at lookup and clears the pointers, so a second call does nothing.
void GNL2BFDSpanRelease(GNL2_BFDSpanRef* ref) {
  if (ref->network) ref->excl ? GNL2_NetworkUnlockExcl(ref->network) : GNL2_NetworkUnlockNonexcl(ref->network);
  if (ref->rd) ref->excl ? GNL2_RoutingDomainUnlockExcl(ref->rd) : GNL2_RoutingDomainUnlockNonexcl(ref->rd);
  ref->network = nullptr;
  ref->rd = nullptr;
  ref->vtep = nullptr;
}

// ---- the BFD module's sessions ----
void GNL2BFDSessionParams(GNL2_BFDSession* s, const GNL2VTEP* vtep, BFD_SessionConfig* out) {
  // Zeroing first also ends the name with a null byte, since strncpy copies at most one byte less
  // than the field holds.
  std::memset(out, 0, sizeof *out);
  out->owner = gnl2ModuleID;
  std::strncpy(out->name, "gnl2", sizeof out->name - 1);
  out->encapLen = GNL2_BFD_HDR_ROOM;
  // The callbacks cast this value back to the session, so the session has to outlive the BFD
  // module's own one.
  out->userData = reinterpret_cast<uint64_t>(s);
  out->local = s->localIP;
  out->remote = s->remoteIP;
  out->tx = GNL2_BFDPktPostAllocCB;
  out->status = GNL2_BFDStateChangeCB;
  out->addrText = GNL2_BFDDisplayAddrCB;
  out->rxInterval = s->cfg->timing.interval;
  out->multiplier = s->cfg->timing.multiplier;
  // Starts from what the VTEP already records for this endpoint, so a session made anew does not
  // begin by contradicting the stored reachability.
  out->startUp = BitIsSet(vtep->BFDIsUP, s->endpointIndex) ? 1 : 0;
}

// Ends the BFD module's part and keeps the entry with its spans. Resetting seq makes a state
// change still queued with a number such as 3 fail the comparison in StateChangeTask.
bool GNL2BFDDisableSession(ozn_HashTable*, GNL2_BFDSession* s, void*) {
  s->seq = 0;
  DeleteBFDModuleSession(s);
  return true;
}

// ---- adding and removing spans ----
HXK_ReturnStatus GNL2_BFDCreateSession(GNL2_Instance* in, GNL2_Hxknic* h, GNL2VTEP* v, const uint8_t* spanId) {
  GNL2_BFDConfig* cfg = &in->bfd;
  const uint32_t type = v->objType == GNL2_VTEPINFO_ROUTING_DOMAIN ? GNL2_BFD_SPAN_L3 : GNL2_BFD_SPAN_L2;
  GNL2_LOG(3, "Creating BFD session ( " GNL2_IPFMT " -> " GNL2_IPFMT " )", GNL2_IPARG(h->ip), GNL2_IPARG(v->ip));
  if (type == GNL2_BFD_SPAN_L2)
    GNL2_LOG(3, "Creating BFD session " GNL2_MACFMT " -> " GNL2_MACFMT ", spanType: L2, vni: %u, ",
             GNL2_MACARG(h->mac), GNL2_MACARG(v->mac), VniOf(spanId));
  else
    GNL2_LOG(3, "Creating BFD session " GNL2_MACFMT " -> " GNL2_MACFMT ", spanType: L3, routingDomain: " GNL2_UUIDFMT,
             GNL2_MACARG(h->mac), GNL2_MACARG(v->mac), GNL2_UUIDARG(spanId));
  if (v->ip == 0) return HXK_BAD_PARAM;
  // A local endpoint without an address cannot form a key yet; this is told apart from a bad
  // remote address so that the caller can react differently.
  if (h->ip == 0) return HXK_NOT_READY;
  if (cfg->sessions == nullptr || cfg->overflow == nullptr) return HXK_NOT_INITIALIZED;
  uint8_t id[16];
  SpanId(type, spanId, id);

  GNL2_BFDSession* s = GNL2_BFDGetSession(cfg, h->ip, v->ip);
  bool made = false;
  if (s != nullptr) {
    SetDestinationMac(s, h, v);
    // The agent announces the whole span set again after re-opening.
    if (s->stale) FreeSpans(s);
    for (GNL2_BFDVtepSpan* sp = s->spanHead; sp; sp = sp->next) {
      if (SameSpan(sp, type, id)) {
        GNL2_LOG(5, "[switch:%s] Dup Session Add", in->psName);
        return HXK_EXISTS;
      }
    }
    // The new span's VTEP learns the state from the next report.
    if (!cfg->disabled && s->handle) BFD_SyncSessionState(s->handle);
  } else {
    // The count covers all instances, so an instance with few sessions can be refused too. The
    // request is parked in this instance's own table.
    if (gnl2BFDCount.load() >= GNL2_BFD_MAX_SESSIONS) {
      GNL2_ERR(HXK_NO_RESOURCES, "BFD session creation failed, we have reached the limit. ");
      Park(cfg, h->ip, v->ip, type, id);
      return HXK_NO_RESOURCES;
    }
    s = GNL2_New<GNL2_BFDSession>();
    if (s == nullptr) {
      GNL2_ERR(HXK_NO_MEMORY, "BFD session creation failed, GNL2 alloc failure ");
      return HXK_NO_MEMORY;
    }
    // Counted before the remaining steps, so each failure below has to take the count back;
    // FreeSession does so for a session already in the table.
    gnl2BFDCount.fetch_add(1);
    s->lock = OZN_INVALID_LOCK;
    s->instance = in;
    s->cfg = cfg;
    s->key[0] = s->localIP = h->ip;
    s->key[1] = s->remoteIP = v->ip;
    s->portID = h->portID;
    std::memcpy(s->srcMac, h->mac, 6);
    SetDestinationMac(s, h, v);
    s->srcPort = bfdNextSrcPort;
    // Steps through the ports and wraps: after 65535 comes GNL2_BFD_FIRST_SRC_PORT again, so the
    // 16-bit value does not run over to 0.
    bfdNextSrcPort = bfdNextSrcPort == 0xffff ? GNL2_BFD_FIRST_SRC_PORT : uint16_t(bfdNextSrcPort + 1);
    s->dstPort = GNL2_BFD_DST_PORT;
    s->timing = cfg->timing;
    s->endpointIndex = h->endpointID;
    HXK_ReturnStatus st = GNL2_CreateRWLock("gnl2_bfd_session", GNL2_RANK_BFD_SESSION, &s->lock);
    if (st != HXK_OK) {
      GNL2_ERR(st, "[switch:%s] Failed to create RWLock for session ", in->psName);
      GNL2_Free(s);
      gnl2BFDCount.fetch_sub(1);
      return st;
    }
    if (cfg->disabled) {
      // Without BFD every remote counts as reachable from every endpoint.
      BitsFill(v->BFDIsUP);
    } else {
      BFD_SessionConfig p;
      GNL2BFDSessionParams(s, v, &p);
      // Done before the session enters the table, so a failure needs no unlinking, just the lock,
      // the memory and the count undone.
      if ((st = BFD_CreateSession(&p, &s->handle)) != HXK_OK) {
        GNL2_ERR(st, "Error creating BFD session ( " GNL2_IPFMT " -> " GNL2_IPFMT " )  ", GNL2_IPARG(h->ip),
                 GNL2_IPARG(v->ip));
        GNL2_DestroyLock(&s->lock);
        GNL2_Free(s);
        gnl2BFDCount.fetch_sub(1);
        return st;
      }
    }
    ozn_HashListInsertTail(cfg->sessions, ozn_HashListBucketOf(cfg->sessions, s->key), &s->link);
    // Remembers that this call built the session. If the span cannot be allocated, a new session
    // is torn down again, while one that was there before is left in the table.
    made = true;
  }

  auto* sp = GNL2_New<GNL2_BFDVtepSpan>();
  if (sp == nullptr) {
    GNL2_ERR(HXK_NO_MEMORY, "Error allocing the vtep span ");
    if (made) {
      DeleteBFDModuleSession(s);
      FreeSession(cfg, s);
    }
    return HXK_NO_MEMORY;
  }
  sp->type = type;
  std::memcpy(sp->id, id, 16);
  // New spans go in at the head; the tail changes only if the list was empty.
  sp->next = s->spanHead;
  s->spanHead = sp;
  if (s->spanTail == nullptr) s->spanTail = sp;
  // Cleared once the span is in place, so the sweep spares a session that was announced again.
  s->stale = 0;
  GNL2_LOG(5, "[switch:%s] Inserting vtep to session list", in->psName);
  return HXK_OK;
}

// Removes one span, and the whole session when no span is left. The caller must hold the BFD
// module's global write lock: parked requests are realized at the end with lockHeld set, so the
// lock is not taken there.
HXK_ReturnStatus GNL2_BFDDeleteSession(GNL2_Instance* in, uint32_t localIP, uint32_t remoteIP, const uint8_t* spanId,
                                       uint32_t spanType) {
  GNL2_BFDConfig* cfg = &in->bfd;
  LogSpan("Deleting", localIP, remoteIP, spanType, spanId);
  uint8_t id[16];
  SpanId(spanType, spanId, id);
  GNL2_BFDSession* s = GNL2_BFDGetSession(cfg, localIP, remoteIP);
  if (s == nullptr) {
    // The request may have been parked at the limit and never become a session; dropping the
    // parked entry is then the whole deletion.
    if (cfg->overflow != nullptr && ozn_HashCount(cfg->overflow) != 0) {
      uint8_t key[GNL2_BFD_OVERFLOW_KEY_LEN];
      OverflowKey(localIP, remoteIP, spanType, id, key);
      if (ozn_HashLink* l = ozn_HashFind(cfg->overflow, key)) {
        RemoveOverflow(cfg, OverflowOf(l));
        return HXK_OK;
      }
    }
    GNL2_ERR(HXK_NOT_FOUND, "Session not found. ");
    return HXK_NOT_FOUND;
  }
  GNL2_BFDSpanRef ref;
  // The VTEP may already be gone. The span is removed even so, and just the reachability bit is
  // skipped.
  const bool haveVtep = GNL2BFDSpanVTEP(in, spanType, id, remoteIP, false, &ref);
  GNL2_BFDVtepSpan *prev = nullptr, *sp = s->spanHead;
  while (sp && !SameSpan(sp, spanType, id)) {
    prev = sp;
    sp = sp->next;
  }
  if (sp == nullptr) {
    GNL2_ERR(HXK_NOT_FOUND, "GNL2BFDSessionDeleteVtepSpan failed with error: ");
  } else {
    if (haveVtep) BitClear(ref.vtep->BFDIsUP, s->endpointIndex);
    (prev ? prev->next : s->spanHead) = sp->next;
    // Taking out the last span moves the tail back to the one before it, or to null if it was the
    // only one.
    if (s->spanTail == sp) s->spanTail = prev;
    GNL2_Free(sp);
  }
  // Released before parked requests are realized, because RealizeOne locks networks and routing
  // domains itself.
  if (haveVtep) GNL2BFDSpanRelease(&ref);
  if (s->spanHead != nullptr) return HXK_OK;
  HXK_ReturnStatus st = HXK_OK;
  if (s->handle != nullptr) {
    // Not left to DeleteBFDModuleSession because the status is returned to the caller. The session
    // is freed whatever that status is.
    st = BFD_DeleteSession(s->handle);
    if (st != HXK_OK) GNL2_ERR(st, "BFD_DeleteSession failed with error: ");
    s->handle = nullptr;
  }
  FreeSession(cfg, s);
  // A place under the limit has just become free, so a parked request of this instance can take
  // it.
  RealizeOverflow(in, true);
  return st;
}

namespace {

// One parked request, tried again; lockHeld: the caller holds the BFD
// module's global write lock.
bool RealizeOne(GNL2_BFDConfig* cfg, GNL2_BFDOverflowEntry* e, void* arg) {
  auto* x = static_cast<std::pair<GNL2_Instance*, bool>*>(arg);
  GNL2_Instance* in = x->first;
  // Left over from before the agent re-opened and not announced again since; it waits for the
  // sweep or for Park to renew it.
  if (e->stale) return true;
  uint32_t local, remote, type;
  std::memcpy(&local, e->key, 4);
  std::memcpy(&remote, e->key + 4, 4);
  std::memcpy(&type, e->key + 8, 4);
  const uint8_t* id = e->key + 12;
  // Unlinked before the attempt. If the limit refuses it again, Park must find no such key and
  // make a fresh entry; otherwise it would keep this one, which is freed below.
  ozn_HashListRemove(cfg->overflow, ozn_HashListBucketOf(cfg->overflow, e->key), &e->link);
  // The locks are taken in the order global BFD lock, network or routing domain, hxknic.
  // StateChangeTask also takes the global lock before a network's, so the order must stay the same
  // in both.
  if (!x->second) BFD_GlobalWriteLock();
  GNL2_Network* n = nullptr;
  GNL2_RoutingDomain* rd = nullptr;
  GNL2_Hxknic* h = nullptr;
  GNL2VTEP* v = nullptr;
  if (type == GNL2_BFD_SPAN_L3) {
    if ((rd = GNL2_GetRoutingDomainByIDLocked(in, id)) != nullptr) GNL2_RoutingDomainLockNonexcl(rd);
    else GNL2_ERR(HXK_NOT_FOUND, "[switch:%s] Failed to find routing domain for " GNL2_UUIDFMT " ", in->psName,
                  GNL2_UUIDARG(id));
  } else {
    if ((n = GNL2_GetNetworkByGNL2IDLocked(in, VniOf(id))) != nullptr) GNL2_NetworkLockNonexcl(n);
    else GNL2_ERR(HXK_NOT_FOUND, "[switch:%s] Failed to find network for VNI %d ", in->psName, int(VniOf(id)));
  }
  if (n || rd) {
    if ((h = GNL2_GetHxknicByIPLocked(in, local)) != nullptr) {
      GNL2_HxknicLockNonexcl(h);
      v = n ? GNL2_GetNetworkVTEPByIPLocked(n, remote) : GNL2_GetRoutingDomainVTEPByIPLocked(rd, remote);
      if (v == nullptr) GNL2_ERR(HXK_NOT_FOUND, "[switch:%s] Failed to find VTEP for IP " GNL2_IPFMT " ", in->psName,
                                 GNL2_IPARG(remote));
    } else {
      GNL2_ERR(HXK_NOT_FOUND, "[switch:%s] Failed to find hxknic for IP " GNL2_IPFMT " ", in->psName,
               GNL2_IPARG(local));
    }
  }
  if (v != nullptr) {
    // A refusal at the limit parks the request again.
    HXK_ReturnStatus st = GNL2_BFDCreateSession(in, h, v, id);
    if (st != HXK_OK && st != HXK_NO_RESOURCES)
      GNL2_ERR(st, "Error creating BFD session ( " GNL2_IPFMT " -> " GNL2_IPFMT " )  ", GNL2_IPARG(local),
               GNL2_IPARG(remote));
  }
  if (h) GNL2_HxknicUnlockNonexcl(h);
  if (n) GNL2_NetworkUnlockNonexcl(n);
  if (rd) GNL2_RoutingDomainUnlockNonexcl(rd);
  if (!x->second) BFD_GlobalWriteUnlock();
  // Freed last because id points into the entry's key and is used up to this point. A request
  // whose network, hxknic or VTEP no longer exists ends here too.
  GNL2_Free(e);
  // Ends the walk at the limit, since further attempts would just be parked again.
  return gnl2BFDCount.load() < GNL2_BFD_MAX_SESSIONS;
}

// lockHeld says whether the caller already has the BFD module's global write lock; if not,
// RealizeOne takes and drops it for each entry it tries.
void RealizeOverflow(GNL2_Instance* in, bool lockHeld) {
  GNL2_BFDConfig* cfg = &in->bfd;
  if (cfg->overflow == nullptr || ozn_HashCount(cfg->overflow) == 0 ||
      gnl2BFDCount.load() >= GNL2_BFD_MAX_SESSIONS)
    return;
  std::pair<GNL2_Instance*, bool> x{in, lockHeld};
  ForEachOverflow(cfg, RealizeOne, &x);
}

}  // namespace

// ---- stale sessions across agent sessions ----
void GNL2_BFDSetSessionTimer(GNL2_Instance* in) {
  GNL2_BFDConfig* cfg = &in->bfd;
  const int64_t now = GNL2_NowMs();
  // The second test keeps the sum from passing GNL2_NEVER. With the default, a now of 1000000
  // gives a deadline of 1060000.
  cfg->staleExpiry = (gnl2BFDExpTime < 0 || now > GNL2_NEVER - gnl2BFDExpTime) ? GNL2_NEVER : now + gnl2BFDExpTime;
  BFD_GlobalWriteLock();
  // The assignment yields 1, so the callback returns true and the walk reaches the remaining
  // sessions. GNL2_BFDCreateSession clears the mark when a span is announced again.
  GNL2BFDForEachSession(cfg, [](ozn_HashTable*, GNL2_BFDSession* s, void*) { return (s->stale = 1) != 0; }, nullptr);
  BFD_GlobalWriteUnlock();
  ForEachOverflow(cfg, [](GNL2_BFDConfig*, GNL2_BFDOverflowEntry* e, void*) { return (e->stale = 1) != 0; },
                  nullptr);
}

void GNL2_BFDSessionTimerCB(GNL2_Instance* in) {
  GNL2_BFDConfig* cfg = &in->bfd;
  // Also covers the idle case, where the deadline is GNL2_NEVER. The sweep runs once the time is
  // past the deadline, not at it.
  if (cfg->staleExpiry >= GNL2_NowMs()) return;
  BFD_GlobalWriteLock();
  GNL2BFDForEachSession(
      cfg,
      [](ozn_HashTable*, GNL2_BFDSession* s, void*) {
        if (!s->stale) return true;
        GNL2_LOG(3, "Timeout to delete BFD session (" GNL2_IPFMT "  ->  " GNL2_IPFMT ")", GNL2_IPARG(s->localIP),
                 GNL2_IPARG(s->remoteIP));
        DeleteBFDModuleSession(s);
        FreeSession(s->cfg, s);
        return true;
      },
      nullptr);
  BFD_GlobalWriteUnlock();
  ForEachOverflow(
      cfg,
      [](GNL2_BFDConfig* c, GNL2_BFDOverflowEntry* e, void*) {
        if (e->stale) RemoveOverflow(c, e);
        return true;
      },
      nullptr);
  // Runs after the stale parked requests are gone and the global lock is dropped: the places won
  // by the sweep go to current requests, and RealizeOne takes the lock itself.
  RealizeOverflow(in, false);
  // One sweep per re-opening; the next needs GNL2_BFDSetSessionTimer again.
  cfg->staleExpiry = GNL2_NEVER;
}

// ---- teardown ----
void GNL2_BFDDeleteInstanceSessions(GNL2_BFDConfig* cfg) {
  GNL2_LOG(5, "Delete all of the BFD sessions");
  BFD_GlobalWriteLock();
  GNL2BFDForEachSession(
      cfg,
      [](ozn_HashTable*, GNL2_BFDSession* s, void*) {
        DeleteBFDModuleSession(s);
        FreeSession(s->cfg, s);
        return true;
      },
      nullptr);
  BFD_GlobalWriteUnlock();
}

void GNL2_BFDDeleteInstanceOverflowSessions(GNL2_BFDConfig* cfg) {
  GNL2_LOG(5, "Delete all of the overflow BFD sessions");
  ForEachOverflow(
      cfg,
      [](GNL2_BFDConfig* c, GNL2_BFDOverflowEntry* e, void*) {
        RemoveOverflow(c, e);
        return true;
      },
      nullptr);
}

// ---- callbacks of the BFD module ----
namespace {

// Holds plain values instead of pointers, as the session or the instance may be gone by the time
// the task runs.
struct StateChangeInfo {
  uint32_t localIP, remoteIP, state, instanceID, seq;
};

// Returns false for states that change no reachability.
bool ApplyState(GNL2VTEP* v, const GNL2_BFDSession* s, uint32_t state, bool* firstUp, bool* lastDown) {
  if (state == BFD_STATE_DOWN) {
    *lastDown = BitsSet(v->BFDIsUP) == 1 && BitIsSet(v->BFDIsUP, s->endpointIndex);
    BitClear(v->BFDIsUP, s->endpointIndex);
    return true;
  }
  if (state == BFD_STATE_UP) {
    *firstUp = BitsSet(v->BFDIsUP) == 0;
    BitSet(v->BFDIsUP, s->endpointIndex);
    return true;
  }
  return false;
}

// Finds instance and session again from the copied values, then updates the VTEP of each span
// under an exclusive lock. It owns info and frees it on both ways out, and gives back the instance
// reference at the end.
void StateChangeTask(void* arg) {
  auto* info = static_cast<StateChangeInfo*>(arg);
  GNL2_Instance* in = GNL2_GetInstanceByID(static_cast<int32_t>(info->instanceID));
  if (in == nullptr) {
    GNL2_ERR(HXK_NOT_FOUND, "Failed to find VXLAN Instance %u when handling the bfd sessionstate change ",
             info->instanceID);
    GNL2_Free(info);
    return;
  }
  GNL2_InstanceLockNonexcl(in);
  BFD_GlobalWriteLock();
  GNL2_BFDSession* s = GNL2_BFDGetSession(&in->bfd, info->localIP, info->remoteIP);
  if (s == nullptr) {
    GNL2_ERR(HXK_NOT_FOUND, "Failed to find the bfd session: localIP: " GNL2_IPFMT "-> remoteIP: " GNL2_IPFMT " ",
             GNL2_IPARG(info->localIP), GNL2_IPARG(info->remoteIP));
  } else if (s->seq != info->seq) {
    GNL2_LOG(5, "Failed to change the state because of the sequence number: %d --> %d", int(s->seq), int(info->seq));
  } else {
    GNL2_LOG(5, "State change localIP: " GNL2_IPFMT "  -> remoteIP: " GNL2_IPFMT ", newState: %d",
             GNL2_IPARG(info->localIP), GNL2_IPARG(info->remoteIP), int(info->state));
    for (GNL2_BFDVtepSpan* sp = s->spanHead; sp; sp = sp->next) {
      GNL2_BFDSpanRef ref;
      if (!GNL2BFDSpanVTEP(in, sp->type, sp->id, s->remoteIP, true, &ref)) continue;
      // The MTEP choice is made again when a VTEP gets its first reachable endpoint, or when the
      // current MTEP loses its last one. Losing a VTEP that is not the MTEP leaves the choice
      // alone.
      bool firstUp = false, lastDown = false;
      if (ApplyState(ref.vtep, s, info->state, &firstUp, &lastDown) && (firstUp || (lastDown && ref.vtep->isMTEP)))
        GNL2_PickSegmentMTEP(ref.list, in->segmentID, ref.vtep->segmentID, nullptr);
      GNL2BFDSpanRelease(&ref);
    }
  }
  BFD_GlobalWriteUnlock();
  GNL2_InstanceUnlockNonexcl(in);
  GNL2_UnrefInstance(in);
  GNL2_Free(info);
}

}  // namespace

// In the BFD module's context with its locks held: only hands the change on.
HXK_ReturnStatus GNL2_BFDStateChangeCB(uint32_t, uint32_t newState, uint64_t session) {
  auto* s = reinterpret_cast<GNL2_BFDSession*>(session);
  auto* info = GNL2_New<StateChangeInfo>();
  if (info == nullptr) {
    GNL2_ERR(HXK_NO_MEMORY, "Failed to alloc memmory for bfd state change info ");
    return HXK_NO_MEMORY;
  }
  info->localIP = s->localIP;
  info->remoteIP = s->remoteIP;
  info->state = newState;
  info->instanceID = s->instance->instanceID;
  // Numbers the reports so that just the newest takes effect. If Down gets 4 and Up gets 5 before
  // the tasks run, the first task sees 5 against 4 and skips, and the second applies Up.
  info->seq = ++s->seq;
  ozn_HelperTask task{};
  task.fn = StateChangeTask;
  task.arg = reinterpret_cast<hxk_uint64>(info);
  HXK_ReturnStatus st = ozn_HelperPostTask(0, &task);
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to submit the helper task to update bfd session state ");
    // The task did not take over the memory, so it is freed here; after a successful post
    // StateChangeTask frees it.
    GNL2_Free(info);
  }
  return st;
}

void GNL2_BFDDisplayAddrCB(char local[32], char remote[32], uint64_t session) {
  auto* s = reinterpret_cast<GNL2_BFDSession*>(session);
  if (local == nullptr || remote == nullptr || s == nullptr) return;
  hxk_SpinlockReadLock(GNL2_L(s->lock));
  std::snprintf(local, 32, GNL2_IPFMT, GNL2_IPARG(s->localIP));
  std::snprintf(remote, 32, GNL2_IPFMT, GNL2_IPARG(s->remoteIP));
  hxk_SpinlockReadUnlock(GNL2_L(s->lock));
}

// ---- the character device's views ----
namespace {

// Fills one packed record by byte offset; some fields, such as those at 39 and 47, are unaligned,
// hence the Put helpers and memcpy. Without a status from the BFD module the states read 0 and the
// diagnostics 7. The fields from 20 and from 30 to 46 stay zero unless detail is asked for.
void SessionRecord(GNL2_BFDSession* s, uint8_t* r, bool detail) {
  std::memset(r, 0, GNL2_BFD_SESSION_REC_LEN);
  Put32(r, 0, s->localIP);
  Put32(r, 4, s->remoteIP);
  BFD_SessionStatus st{};
  const bool have = s->handle != nullptr && BFD_GetSessionStatus(s->handle, &st) == HXK_OK;
  Put16(r, 8, uint16_t(have ? st.state : 0));
  Put16(r, 10, uint16_t(have ? st.remoteState : 0));
  Put16(r, 12, uint16_t(have ? st.diag : 7));
  Put16(r, 14, uint16_t(have ? st.remoteDiag : 7));
  hxk_SpinlockReadLock(GNL2_L(s->lock));
  Put32(r, 16, s->timing.interval);
  hxk_SpinlockReadUnlock(GNL2_L(s->lock));
  r[24] = s->cfg->disabled;
  r[25] = have ? st.forwarding : 0;
  uint16_t l2 = 0, l3 = 0;
  for (GNL2_BFDVtepSpan* sp = s->spanHead; sp; sp = sp->next) ++(sp->type == GNL2_BFD_SPAN_L2 ? l2 : l3);
  Put16(r, 26, l2);
  Put16(r, 28, l3);
  if (have && detail) {
    Put32(r, 20, st.txInterval);
    Put32(r, 30, st.rxInterval);
    Put32(r, 34, st.effMinTx);
    r[38] = st.multiplier;
    Put32(r, 39, st.localDisc);
    Put32(r, 43, st.remoteDisc);
  }
  uint64_t lat = have ? st.latencyUs : 0;
  std::memcpy(r + 47, &lat, 8);
}

}  // namespace

uint32_t GNL2_BFDDumpSessions(GNL2_Instance* in, bool latencyOnly, uint8_t* out, uint32_t room) {
  if (latencyOnly && !(in->bfd.latencyFlags & 1)) return 0;
  struct X {
    uint8_t* out;
    uint32_t room, n;
  } x{out, room, 0};
  BFD_GlobalReadLock();
  GNL2BFDForEachSession(
      &in->bfd,
      [](ozn_HashTable*, GNL2_BFDSession* s, void* d) {
        auto* x = static_cast<X*>(d);
        // Checks that one more whole record fits before writing it. Room for two and a half
        // records gives two, and the walk stops there.
        if ((x->n + 1) * GNL2_BFD_SESSION_REC_LEN > x->room) return false;
        SessionRecord(s, x->out + x->n * GNL2_BFD_SESSION_REC_LEN, false);
        ++x->n;
        return true;
      },
      &x);
  BFD_GlobalReadUnlock();
  return x.n;
}

HXK_ReturnStatus GNL2_BFDSessionDetail(GNL2_Instance* in, uint32_t localIP, uint32_t remoteIP, uint8_t* out) {
  BFD_GlobalReadLock();
  GNL2_BFDSession* s = GNL2_BFDGetSession(&in->bfd, localIP, remoteIP);
  if (s == nullptr) {
    BFD_GlobalReadUnlock();
    return HXK_NOT_FOUND;
  }
  std::memset(out, 0, GNL2_BFD_SESSION_DETAIL_LEN);
  SessionRecord(s, out, true);
  // The routing domain ids start at a fixed offset, whatever the number of VNIs before them; the
  // record's counts at 26 and 28 tell how many spans there are of each kind.
  constexpr uint32_t kL3At = 41015;
  uint32_t l2 = 0, l3 = 0;
  for (GNL2_BFDVtepSpan* sp = s->spanHead; sp; sp = sp->next) {
    if (sp->type == GNL2_BFD_SPAN_L2 && l2 < GNL2_MAX_NETWORKS) std::memcpy(out + GNL2_BFD_SESSION_REC_LEN + 4 * l2++, sp->id, 4);
    else if (sp->type == GNL2_BFD_SPAN_L3 && l3 < GNL2_MAX_ROUTING_DOMAINS) std::memcpy(out + kL3At + 16 * l3++, sp->id, 16);
  }
  BFD_GlobalReadUnlock();
  return HXK_OK;
}

uint32_t GNL2_BFDOverflowCount(GNL2_Instance* in) {
  return in->bfd.overflow ? ozn_HashCount(in->bfd.overflow) : 0;
}

uint32_t GNL2_BFDDumpOverflow(GNL2_Instance* in, uint8_t* out, uint32_t capacity) {
  struct X {
    uint8_t* out;
    uint32_t cap, n;
  } x{out, capacity, 0};
  ForEachOverflow(
      &in->bfd,
      [](GNL2_BFDConfig*, GNL2_BFDOverflowEntry* e, void* d) {
        auto* x = static_cast<X*>(d);
        // Needed for a capacity of 0, as the test after the write comes too late for the first
        // entry.
        if (x->n >= x->cap) return false;
        uint8_t* r = x->out + x->n++ * GNL2_BFD_OVERFLOW_REC_LEN;
        uint32_t type;
        std::memcpy(&type, e->key + 8, 4);
        std::memcpy(r, e->key, 8);
        r[8] = type == GNL2_BFD_SPAN_L2 ? 1 : 2;
        std::memcpy(r + 9, e->key + 12, type == GNL2_BFD_SPAN_L2 ? 4 : 16);
        return x->n < x->cap;
      },
      &x);
  return x.n;
}

// Empties both tables but keeps them allocated; GNL2_BFDReleaseTable and
// GNL2_BFDReleaseOverflowTable free them.
void GNL2_BFDClearInstance(GNL2_Instance* in) {
  GNL2_BFDDeleteInstanceSessions(&in->bfd);
  GNL2_BFDDeleteInstanceOverflowSessions(&in->bfd);
}
