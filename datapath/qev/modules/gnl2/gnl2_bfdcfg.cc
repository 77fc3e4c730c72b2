// Tunnel BFD configuration of a switch: on or off, interval, multiplier and
// latency measurement, applied to every session of its instance; bodies for
// a switch without an instance wait in a cache keyed by the switch ID.
//
// Body (59 bytes): switch ID (48, zero-terminated or full), flags (0x01
// enable, 0x02 interval, 0x04 latency, 0x08 multiplier), enable, latency
// enable, interval (ms, big-endian), multiplier (big-endian).
#include <arpa/inet.h>

#include <cstring>

#include "gnl2_bfd.h"
#include "gnl2_dev.h"

namespace {

// The ID takes bytes 0 to 47, flags 48, enable 49, latency enable 50, interval 51 to 54 and
// multiplier 55 to 58, 59 in all. The code below uses these offsets as bare numbers, so a layout
// change must be carried through by hand.
constexpr uint32_t kBodyLen = 59, kIdLen = 48;
constexpr uint8_t kFlagEnable = 0x01, kFlagInterval = 0x02, kFlagLatency = 0x04, kFlagMultiplier = 0x08;
constexpr uint32_t kCacheBuckets = 16;
// Segments noted per pass of a disable's MTEP re-pick.
constexpr uint32_t kMaxSegments = 2050;

// Null before creation and after cleanup, so lookup and insert test it first.
ozn_HashTable* gnl2BFDCfgCacheTable = nullptr;

// Offsets 51 and 55 are not multiples of four, so the value is copied out rather than read through
// a uint32_t pointer. Its byte order is left as found.
uint32_t BodyU32(const uint8_t* b, uint32_t at) {
  uint32_t v;
  std::memcpy(&v, b + at, 4);
  return v;
}
void BodySetU32(uint8_t* b, uint32_t at, uint32_t v) { std::memcpy(b + at, &v, 4); }

// Travels through the session walk as its void pointer: a callback that stops the walk leaves its
// status and the session here for the handler to log while the locks still keep that session in
// place.
struct Ctx {
  const uint8_t* body;
  HXK_ReturnStatus status;
  GNL2_BFDSession* failed;
  GNL2_BFDTiming timing;
};

// Handlers hold the instance exclusively and the BFD module's lock.
struct Held {
  // The instance lock comes first and the BFD module's second; the destructor releases them in
  // reverse. Each handler has its own Held, so the locks are dropped between the settings of one
  // body.
  explicit Held(GNL2_Instance* in) : in(in) {
    GNL2_InstanceLockExcl(in);
    BFD_GlobalWriteLock();
  }
  ~Held() {
    BFD_GlobalWriteUnlock();
    GNL2_InstanceUnlockExcl(in);
  }
  GNL2_Instance* in;
};

// ---- reachability reset ----
struct Segments {
  GNL2_VTEPInfo* list;
  uint32_t localSeg;
  uint32_t n;
  uint32_t ids[kMaxSegments];
};
void PickNoted(Segments* seg) {
  for (uint32_t i = 0; i < seg->n; ++i) GNL2_PickSegmentMTEP(seg->list, seg->localSeg, seg->ids[i], nullptr);
  seg->n = 0;
}

// The caller holds the list's network or domain lock exclusively. Enabling clears the reachability
// bits and removes the MTEPs, as no session has reported a peer up yet; disabling sets the bits,
// so that no VTEP is ruled out by BFD, and then picks MTEPs again.
void ResetList(GNL2_VTEPInfo* list, uint32_t localSeg, bool enable) {
  if (enable) {
    for (GNL2VTEP* v = list->vtepHead; v; v = v->next) {
      if (v->BFDIsUP) std::memset(v->BFDIsUP->words, 0, sizeof v->BFDIsUP->words);
      if (v->isMTEP) GNL2_RemoveMTEP(list, v);
    }
    return;
  }
  // A list of more segment changes than the notes hold is re-picked in
  // passes, so no segment is left without its MTEP.
  Segments seg;
  seg.list = list;
  seg.localSeg = localSeg;
  seg.n = 0;
  uint32_t last = 0;
  for (GNL2VTEP* v = list->vtepHead; v; v = v->next) {
    if (v->BFDIsUP) std::memset(v->BFDIsUP->words, 0xff, sizeof v->BFDIsUP->words);
    // Skips repeats of the segment just seen: IDs 5, 5, 7 are noted as 5, 7. A segment that turns
    // up again further on is noted twice, which merely picks it twice.
    if (v->segmentID == last) continue;
    last = v->segmentID;
    // Flushing before the add keeps the index below kMaxSegments, and PickNoted sets the count
    // back to 0 for the next pass.
    if (seg.n == kMaxSegments) PickNoted(&seg);
    seg.ids[seg.n++] = v->segmentID;
  }
  PickNoted(&seg);
}

bool EnableL2(GNL2_Network* n, void* enable) {
  GNL2_NetworkLockExcl(n);
  ResetList(&n->vteps, n->instance->segmentID, *static_cast<bool*>(enable));
  GNL2_NetworkUnlockExcl(n);
  return true;
}
bool EnableL3(GNL2_RoutingDomain* rd, void* enable) {
  GNL2_RoutingDomainLockExcl(rd);
  ResetList(&rd->vteps, rd->instance->segmentID, *static_cast<bool*>(enable));
  GNL2_RoutingDomainUnlockExcl(rd);
  return true;
}
void ResetReachability(GNL2_Instance* in, bool enable) {
  GNL2_NetworkForEachLocked(in, EnableL2, &enable);
  GNL2_RoutingDomainForEachLocked(in, EnableL3, &enable);
}

// ---- handlers: 1 done, 0 failed (status in the context) ----
int ProcessCfgEnable(GNL2_Instance* in, Ctx* ctx) {
  const bool enable = ctx->body[49] != 0;
  Held held(in);
  GNL2_BFDConfig* cfg = &in->bfd;
  // A repeated request changes nothing; in particular it does not wipe the reachability bits of
  // running sessions.
  if (enable == !cfg->disabled) return 1;
  if (!enable) {
    GNL2BFDForEachSession(cfg, GNL2BFDDisableSession, nullptr);
    ResetReachability(in, false);
    cfg->disabled = 1;
    return 1;
  }
  // The walk stops at the first session that cannot start. The sessions are then disabled again,
  // and `disabled` and the reachability bits keep their former values, so the instance stays off
  // as a whole.
  if (!GNL2BFDForEachSession(cfg, GNL2BFDEnableSession, ctx)) {
    GNL2_BFDSession* s = ctx->failed;
    hxk_SpinlockReadLock(GNL2_L(s->lock));
    GNL2_ERR(ctx->status, "Error enabling BFD session ( " GNL2_IPFMT " -> " GNL2_IPFMT " ", GNL2_IPARG(s->localIP),
             GNL2_IPARG(s->remoteIP));
    hxk_SpinlockReadUnlock(GNL2_L(s->lock));
    GNL2BFDForEachSession(cfg, GNL2BFDDisableSession, nullptr);
    GNL2_ERR(ctx->status, "BFD enable failed ");
    return 0;
  }
  ResetReachability(in, true);
  cfg->disabled = 0;
  return 1;
}

bool UpdateSession(ozn_HashTable*, GNL2_BFDSession* s, void* arg) {
  auto* ctx = static_cast<Ctx*>(arg);
  // With BFD off or no running session there is nothing to tell the BFD module; the timing is just
  // stored in the session.
  if (!s->cfg->disabled && s->handle != nullptr) {
    const BFD_SessionParams p{ctx->timing.interval, ctx->timing.multiplier};
    HXK_ReturnStatus st = BFD_ConfigSession(s->handle, &p);
    if (st != HXK_OK) {
      ctx->status = st;
      ctx->failed = s;
      return false;
    }
  }
  // Stored after the BFD module has accepted the values, under the session's lock because the
  // packet builder and display callback may read them.
  hxk_SpinlockWriteLock(GNL2_L(s->lock));
  s->timing = ctx->timing;
  hxk_SpinlockWriteUnlock(GNL2_L(s->lock));
  return true;
}

// Shared by the interval and multiplier handlers, which each pass the other value unchanged. The
// caller holds Held.
int Retime(GNL2_Instance* in, Ctx* ctx, GNL2_BFDTiming timing, const char* failure) {
  GNL2_BFDConfig* cfg = &in->bfd;
  if (timing.interval == cfg->timing.interval && timing.multiplier == cfg->timing.multiplier) return 1;
  ctx->timing = timing;
  if (GNL2BFDForEachSession(cfg, UpdateSession, ctx)) {
    // Written once the whole walk has succeeded. After a failure the old values remain here, so
    // the same request sent again is not taken for unchanged and walks the sessions again.
    cfg->timing = timing;
    return 1;
  }
  GNL2_BFDSession* s = ctx->failed;
  hxk_SpinlockReadLock(GNL2_L(s->lock));
  GNL2_ERR(ctx->status, "Error updating BFD session ( " GNL2_IPFMT " -> " GNL2_IPFMT ", Labels  %u -> %u )  ",
           GNL2_IPARG(s->localIP), GNL2_IPARG(s->remoteIP), s->key[0], s->key[1]);
  hxk_SpinlockReadUnlock(GNL2_L(s->lock));
  GNL2_ERR(ctx->status, "%s", failure);
  return 0;
}

int ProcessCfgVTEPInterval(GNL2_Instance* in, Ctx* ctx) {
  Held held(in);
  // The current multiplier is read after Held is taken, so it cannot change before the pair is
  // applied.
  return Retime(in, ctx, {BodyU32(ctx->body, 51), in->bfd.timing.multiplier}, "BFD, setting VTEP interval failed. ");
}

int ProcessCfgMultiplier(GNL2_Instance* in, Ctx* ctx) {
  Held held(in);
  return Retime(in, ctx, {in->bfd.timing.interval, BodyU32(ctx->body, 55)},
                "BFD, setting detection multiplier failed. ");
}

int ProcessCfgLatencyEnable(GNL2_Instance* in, Ctx* ctx) {
  Held held(in);
  GNL2_BFDConfig* cfg = &in->bfd;
  if (ctx->body[50] != 0) {
    cfg->latencyFlags |= 1;
    return 1;
  }
  // Data gathered so far is cleared when measurement goes from on to off. With BFD off the walk is
  // skipped.
  if ((cfg->latencyFlags & 1) && !cfg->disabled)
    GNL2BFDForEachSession(
        cfg,
        [](ozn_HashTable*, GNL2_BFDSession* s, void*) {
          if (s->handle) BFD_ClearLatencyData(s->handle);
          return true;
        },
        nullptr);
  cfg->latencyFlags &= static_cast<uint8_t>(~1u);
  return 1;
}

struct CacheEntry {
  ozn_HashLink link;
  uint8_t body[kBodyLen];
};

// Needs gnl2ModuleLock held. The bucket is worked out from the ID at the start of the body, so the
// entry must be unlinked before it is freed.
void TakeOut(CacheEntry* e) {
  ozn_HashListRemove(gnl2BFDCfgCacheTable, ozn_HashListBucketOf(gnl2BFDCfgCacheTable, e->body), &e->link);
  GNL2_Free(e);
}

}  // namespace

// Defines the type the header only declares. It adds no fields, so entries allocated as CacheEntry
// can be handed out under this name.
struct GNL2_BFDCfgCacheEntry : CacheEntry {};

// ---- enabling one kept session ----
bool GNL2BFDEnableSession(ozn_HashTable*, GNL2_BFDSession* s, void* arg) {
  auto* ctx = static_cast<Ctx*>(arg);
  for (GNL2_BFDVtepSpan* sp = s->spanHead; sp; sp = sp->next) {
    GNL2_BFDSpanRef ref;
    // A span whose network, domain or VTEP is missing is passed over, with nothing locked to
    // release. The first span that resolves supplies the parameters, and one BFD session then
    // serves the whole span list.
    if (!GNL2BFDSpanVTEP(s->instance, sp->type, sp->id, s->remoteIP, true, &ref)) continue;
    BFD_SessionConfig p;
    GNL2BFDSessionParams(s, ref.vtep, &p);
    GNL2BFDSpanRelease(&ref);
    HXK_ReturnStatus st = BFD_CreateSession(&p, &s->handle);
    if (st != HXK_OK) {
      // Other code tests the handle to see whether a session runs, so a failed create must leave
      // it null.
      s->handle = nullptr;
      ctx->status = st;
      ctx->failed = s;
      return false;
    }
    return true;
  }
  // No span resolved: the session stays without a handle, and this does not count as a failure.
  return true;
}

// Swaps the interval and multiplier to host order in place, so it needs a private copy of the body
// in network order; a second call on the same buffer would swap them back.
HXK_ReturnStatus GNL2_BFDUpdateInstanceCfg(GNL2_Instance* in, uint8_t* body) {
  BodySetU32(body, 51, ntohl(BodyU32(body, 51)));
  BodySetU32(body, 55, ntohl(BodyU32(body, 55)));
  const uint8_t flags = body[48];
  GNL2_ALWAYS("Enter, cfg flags: %u, enable: %u, latency_enable: %u, vtep_health_interval: %u, multiplier: %u",
              flags, body[49], body[50], BodyU32(body, 51), BodyU32(body, 55));
  // The handlers' return values are not used. A failure is kept in ctx.status, which a later
  // success does not reset, so the remaining settings are still tried.
  Ctx ctx{body, HXK_OK, nullptr, {}};
  if (flags & kFlagEnable) ProcessCfgEnable(in, &ctx);
  if (flags & kFlagInterval) {
    const uint32_t interval = BodyU32(body, 51);
    // 300 and 60000 themselves are accepted. A value outside ends the call here, after any enable
    // change has been made and before multiplier and latency.
    if (interval < 300 || interval > 60000) return HXK_BAD_PARAM;
    ProcessCfgVTEPInterval(in, &ctx);
  }
  if (flags & kFlagMultiplier) ProcessCfgMultiplier(in, &ctx);
  if (flags & kFlagLatency) ProcessCfgLatencyEnable(in, &ctx);
  return ctx.status;
}

// ---- the cache ----
HXK_ReturnStatus GNL2_BFDCreateConfigCache() {
  auto* t = static_cast<ozn_HashTable*>(GNL2_Alloc(OZN_HASH_LIST_TABLE_SIZE(kCacheBuckets)));
  if (t == nullptr) {
    GNL2_ERR(HXK_NO_MEMORY, "Failed to create BFD config cache table ");
    return HXK_NO_MEMORY;
  }
  // The key is the first 48 bytes of the stored body, so an entry needs no separate ID field.
  ozn_HashListInit(t, reinterpret_cast<hxk_uint64>(gnl2HeapID), kCacheBuckets, kIdLen, offsetof(CacheEntry, body), offsetof(CacheEntry, link),
                   OZN_HASH_KEY_STRING, OZN_HASH_BUCKET_UNLIMITED, nullptr, nullptr);
  gnl2BFDCfgCacheTable = t;
  return HXK_OK;
}

void GNL2_BFDCleanupConfigCache() {
  hxk_SpinlockLock(GNL2_L(gnl2ModuleLock));
  if (gnl2BFDCfgCacheTable != nullptr) {
    ozn_HashListIterate(
        gnl2BFDCfgCacheTable,
        [](ozn_HashTable* t, ozn_HashLink* l, void*) {
          TakeOut(static_cast<CacheEntry*>(ozn_HashObjectOf(t, l)));
          return 1;
        },
        nullptr);
    GNL2_Free(gnl2BFDCfgCacheTable);
    gnl2BFDCfgCacheTable = nullptr;
  }
  hxk_SpinlockUnlock(GNL2_L(gnl2ModuleLock));
}

GNL2_BFDCfgCacheEntry* GNL2_BFDFindConfigCache(const char* id) {
  if (gnl2BFDCfgCacheTable == nullptr || id == nullptr) return nullptr;
  // The key is compared as a whole, zeros behind the text.
  char key[kIdLen] = {};
  // The length is capped at 48, so an ID that fills the field without a terminator works too.
  std::memcpy(key, id, hxk_Strnlen(id, kIdLen));
  ozn_HashLink* l = ozn_HashFind(gnl2BFDCfgCacheTable, key);
  return l ? static_cast<GNL2_BFDCfgCacheEntry*>(ozn_HashObjectOf(gnl2BFDCfgCacheTable, l)) : nullptr;
}

HXK_ReturnStatus GNL2_BFDConsumeConfigCache(GNL2_Instance* in, GNL2_BFDCfgCacheEntry* e) {
  // The entry keeps the body as received, should applying it fail.
  uint8_t body[kBodyLen];
  std::memcpy(body, e->body, kBodyLen);
  HXK_ReturnStatus st = GNL2_BFDUpdateInstanceCfg(in, body);
  // On failure the entry stays cached; on success it is freed, and the caller must not use it
  // again.
  if (st != HXK_OK) return st;
  TakeOut(e);
  return HXK_OK;
}

// `msg` must hold at least 59 bytes. The extra byte in `id` ends a full-length ID for the name
// lookup.
HXK_ReturnStatus GNL2_BFDProcessCfg(const uint8_t* msg) {
  char id[kIdLen + 1] = {};
  std::memcpy(id, msg, kIdLen);
  uint8_t body[kBodyLen];
  std::memcpy(body, msg, kBodyLen);
  if (GNL2_Instance* in = GNL2_GetInstanceByName(id, 2)) {
    HXK_ReturnStatus st = GNL2_BFDUpdateInstanceCfg(in, body);
    GNL2_UnrefInstance(in);
    return st;
  }
  // Allocated before the spinlock is taken; the entry stores the message still in network order,
  // as the later apply expects.
  auto* e = GNL2_New<CacheEntry>();
  if (e == nullptr) {
    GNL2_ERR(HXK_NO_MEMORY, "Failed to allocate memory for GNL2 BFD config cache ");
    GNL2_ERR(HXK_NO_MEMORY, "Failed to cache BFD config for MARROW %s ", id);
    return HXK_NO_MEMORY;
  }
  std::memcpy(e->body, msg, kBodyLen);
  hxk_SpinlockLock(GNL2_L(gnl2ModuleLock));
  if (gnl2BFDCfgCacheTable == nullptr) {
    hxk_SpinlockUnlock(GNL2_L(gnl2ModuleLock));
    GNL2_Free(e);
    return HXK_NOT_INITIALIZED;
  }
  // A newer body replaces the one waiting for the same switch whole; their flags are not merged.
  if (GNL2_BFDCfgCacheEntry* old = GNL2_BFDFindConfigCache(id)) TakeOut(old);
  ozn_HashListInsertTail(gnl2BFDCfgCacheTable, ozn_HashListBucketOf(gnl2BFDCfgCacheTable, e->body), &e->link);
  hxk_SpinlockUnlock(GNL2_L(gnl2ModuleLock));
  // An instance made between the lookup and the insert has looked the cache
  // up already: it gets the body now.
  if (GNL2_Instance* in = GNL2_GetInstanceByName(id, 2)) {
    hxk_SpinlockLock(GNL2_L(gnl2ModuleLock));
    // The entry may be gone already if the new instance consumed it. A failure here is not
    // returned: the body stays cached and the caller gets HXK_OK.
    if (GNL2_BFDCfgCacheEntry* c = GNL2_BFDFindConfigCache(id)) GNL2_BFDConsumeConfigCache(in, c);
    hxk_SpinlockUnlock(GNL2_L(gnl2ModuleLock));
    GNL2_UnrefInstance(in);
  }
  return HXK_OK;
}
