// State table: insertion into the two key tables and the id tree, lookups
// with reference counts, unlinking, freeing, expiry and the purge.
//
// Lock order: ext-gwy bucket, lan-ext bucket, the instance's id mutex; the
// state-list mutex is taken alone.  A state is freed only when its last
// reference goes, and is unlinked only while no lookup holds it.
#include <netinet/in.h>

#include <cstring>

#include "pf_attr.h"
#include "pf_alg.h"
#include "pf_lb.h"
#include "pf_norm.h"
#include "pfvar.h"

namespace lumo {

int LumoDestroyStateCallback(void* ctx, int skip, pf_state* s, uint32_t state_len, uint32_t attr_len);

namespace {

using ExtGwyList = List<pf_state, &pf_state::extgwy_link>;
using LanExtList = List<pf_state, &pf_state::lanext_link>;

template <class L>
L& BucketList(pf_hash_table* t, uint32_t idx);
template <>
ExtGwyList& BucketList<ExtGwyList>(pf_hash_table* t, uint32_t idx) {
  return t->bucket[idx].lists[2].extgwy;
}
template <>
LanExtList& BucketList<LanExtList>(pf_hash_table* t, uint32_t idx) {
  return t->bucket[idx].lists[2].lanext;
}

const char* Holder(int who) {
  switch (who) {
    case PFSTATE_MEMBER_ID:
      return "id";
    case PFSTATE_MEMBER_LANEXT:
      return "lan-ext";
    case PFSTATE_MEMBER_EXTGWY:
      return "ext-gwy";
    case PF_REF_LOOKUP:
      return "nat";
    case PFSTATE_MEMBER_LIST:
      return "kif";
    default:
      return "unknown";
  }
}

bool Tracing(const pf_state* s) { return s->kif && s->kif->debug > 6; }

void RefInc(pf_state* s, int who) {
  uint32_t n = __atomic_add_fetch(&s->refcount, 1, __ATOMIC_SEQ_CST);
  if (Tracing(s)) printf("%016llx - ref inc to %d by %s\n", (unsigned long long)pf_be64toh(s->id), int(n), Holder(who));
}

// The view of a state that `which` names: 0 lan-ext (lan, ext), 1 ext-gwy
// (ext, gwy).
void View(const pf_state_host* lan, const pf_state_host* gwy, const pf_state_host* ext, int which,
          const pf_state_host** a, const pf_state_host** b) {
  if (which == 0) {
    *a = lan;
    *b = ext;
  } else {
    *a = ext;
    *b = gwy;
  }
}

// An IPv4 address is one word: compared in place, not by a library call.
bool HostEq(const pf_state_host* x, const pf_state_host* y, uint8_t af) {
  if (x->port != y->port) return false;
  return af == PF_AF_INET ? x->addr.addr32[0] == y->addr.addr32[0] : pf_addr_compare(&x->addr, &y->addr, af) == 0;
}

bool KeyMatches(const pf_state* s, uint32_t hash, const pf_state_key* key, int which) {
  uint32_t sh = which == 0 ? s->hash_lanext : s->hash_extgwy;
  if (sh != hash || s->key_kif != key->kif || (s->state_flags & PFSTATE_NOMATCH) || s->proto != key->proto ||
      s->af != key->af) {
    return false;
  }
  const pf_state_host *sa, *sb, *ka, *kb;
  View(&s->lan, &s->gwy, &s->ext, which, &sa, &sb);
  View(&key->lan, &key->gwy, &key->ext, which, &ka, &kb);
  return HostEq(sa, ka, s->af) && HostEq(sb, kb, s->af);
}

pf_hash_table* TableOf(pfi_kif* kif, int which) { return which == 0 ? kif->state_lanext : kif->state_extgwy; }

// The first state of the bucket matching the key; the caller holds the lock.
pf_state* HashLookup(int which, pf_hash_table* t, uint32_t idx, const pf_state_key* key, uint32_t hash) {
  if (which == 0) {
    for (pf_state* s = BucketList<LanExtList>(t, idx).first; s; s = LanExtList::next(s)) {
      if (KeyMatches(s, hash, key, 0)) return s;
    }
  } else {
    for (pf_state* s = BucketList<ExtGwyList>(t, idx).first; s; s = ExtGwyList::next(s)) {
      if (KeyMatches(s, hash, key, 1)) return s;
    }
  }
  return nullptr;
}

// Adds s; returns an equal state already there (nothing added) or null.
pf_state* HashAddKey(int which, pf_hash_table* t, const pf_state_key* key, uint32_t hash, pf_state* s) {
  uint32_t idx = pf_hash_get_index(t, hash);
  if (key) {
    if (pf_state* dup = HashLookup(which, t, idx, key, hash)) return dup;
  }
  if (which == 0) {
    BucketList<LanExtList>(t, idx).insert_tail(s);
  } else {
    BucketList<ExtGwyList>(t, idx).insert_tail(s);
  }
  t->bucket[idx].count++;
  // Other buckets' holders change it too.
  __atomic_fetch_add(&t->count, 1, __ATOMIC_RELAXED);
  return nullptr;
}

void HashDelKey(int which, pf_hash_table* t, uint32_t hash, pf_state* s) {
  uint32_t idx = pf_hash_get_index(t, hash);
  if (which == 0) {
    BucketList<LanExtList>(t, idx).remove(s);
  } else {
    BucketList<ExtGwyList>(t, idx).remove(s);
  }
  t->bucket[idx].count--;
  __atomic_fetch_sub(&t->count, 1, __ATOMIC_RELAXED);
}

void KeyOf(const pf_state* s, pf_state_key* key) {
  key->lan = s->lan;
  key->gwy = s->gwy;
  key->ext = s->ext;
  key->af = s->af;
  key->proto = s->proto;
  key->kif = s->kif;
}

void PrintHosts(const pf_state* s) {
  printf(" lan: ");
  pf_print_host(&s->lan.addr, s->lan.port, s->af);
  printf(" gwy: ");
  pf_print_host(&s->gwy.addr, s->gwy.port, s->af);
  printf(" ext: ");
  pf_print_host(&s->ext.addr, s->ext.port, s->af);
}

void InsertFailed(pfi_kif* kif, pf_state* s, const char* table, const pf_state* dup) {
  if (!pf_dbg(kif, PF_DBG_GENERAL, 4)) return;
  printf("%s: state insert failed: %s kif %s", "pf_insert_state", table, kif->pfik_name);
  PrintHosts(s);
  printf(" dup sig %d id %lx kif %s", int(dup->hash_id), (unsigned long)pf_be64toh(dup->id),
         dup->kif ? dup->kif->pfik_name : "");
  if (s->membership & PFSTATE_MEMBER_SYNC) printf(" (from sync)");
  printf("\n");
}

// Drops a membership reference taken in this file (never the last one
// while a caller still uses the state).
void DropMember(pf_state* s, uint8_t bit) { STATE_REFRELE4(s, bit); }

}  // namespace

int pf_state_compare_id(const pf_state* a, const pf_state* b) {
  uint64_t ia = pf_be64toh(a->id), ib = pf_be64toh(b->id);
  if (ia != ib) return ia < ib ? -1 : 1;
  if (a->creatorid != b->creatorid) return a->creatorid < b->creatorid ? -1 : 1;
  return 0;
}

uint32_t pf_state_hash(const pf_state_host* a, const pf_state_host* b, pfi_kif* kif, uint8_t af, uint8_t proto) {
  uint8_t in[50];
  memset(in, 0, sizeof in);
  size_t alen = af == PF_AF_INET ? 4 : 16;
  memcpy(in, &a->addr, alen);
  memcpy(in + 16, &a->port, 2);
  memcpy(in + 20, &b->addr, alen);
  memcpy(in + 36, &b->port, 2);
  uint64_t k = reinterpret_cast<uintptr_t>(kif);
  memcpy(in + 40, &k, 8);
  in[48] = af;
  in[49] = proto;
  return pf_hash_bytes(in, sizeof in);
}

namespace {

uint32_t HashId(const pf_state* s) {
  uint8_t in[16];
  memcpy(in, &s->id, 8);
  uint64_t k = reinterpret_cast<uintptr_t>(s->kif);
  memcpy(in + 8, &k, 8);
  return pf_hash_bytes(in, sizeof in);
}

uint32_t KeyHash(const pf_state_key* key, int which) {
  const pf_state_host *a, *b;
  View(&key->lan, &key->gwy, &key->ext, which, &a, &b);
  return pf_state_hash(a, b, key->kif, key->af, key->proto);
}

// What each packet of a burst will look up, in the order of its packets, for
// each packet's test to load again shortly before its turn: by then the
// lines fetched at the burst's start may have left the nearest caches.
// Nothing here is held or read: a prefetch of a state freed meanwhile is
// harmless.  The key hash goes with it, for the packet's own lookup.
struct AheadHint {
  const void* bucket;
  const void* state;
  const void* id_lock;
  const void* rtt;
  pf_state_hash_memo memo;
};
constexpr uint32_t kHintDistance = 2;
struct AheadHints {
  AheadHint hint[PF_STATE_AHEAD_MAX];
  uint32_t n;
  uint32_t next;
};
thread_local AheadHints tHints;
// The hash of the latest look-ahead of one packet, which the lookup that
// follows it on this thread takes when its key is the same.
thread_local pf_state_hash_memo tLastHash;

bool SameInputs(const pf_state_hash_memo& m, const pfi_kif* kif, uint32_t a_addr, uint16_t a_port, uint32_t b_addr,
                uint16_t b_port, uint8_t proto) {
  return m.kif == kif && m.a_addr == a_addr && m.b_addr == b_addr && m.a_port == a_port && m.b_port == b_port &&
         m.proto == proto;
}

// The hash the burst's look-ahead computed for the packet now under test,
// when it is this one.
bool HintedHash(pf_state_hash_memo* m) {
  const AheadHints& h = tHints;
  if (h.next == 0 || h.next > h.n) return false;
  const pf_state_hash_memo& at = h.hint[h.next - 1].memo;
  if (!SameInputs(at, m->kif, m->a_addr, m->a_port, m->b_addr, m->b_port, m->proto)) return false;
  m->hash = at.hash;
  return true;
}

// A lookup's hash: the one its packet's look-ahead computed, if any.
uint32_t LookupHash(const pf_state_key* key, int which) {
  if (key->af == PF_AF_INET) {
    const pf_state_host *a, *b;
    View(&key->lan, &key->gwy, &key->ext, which, &a, &b);
    const pf_state_hash_memo& m = tLastHash;
    if (SameInputs(m, key->kif, a->addr.addr32[0], a->port, b->addr.addr32[0], b->port, key->proto)) return m.hash;
  }
  return KeyHash(key, which);
}

}  // namespace

bool pf_state_ahead4(pfi_kif* kif, const pf_addr* src, uint16_t sport, const pf_addr* dst, uint16_t dport,
                     uint8_t proto, int dir, pf_state_ahead* out) {
  // The hosts Find hashes: inbound ext -> gwy, outbound lan -> ext.
  pf_state_host a{}, b{};
  a.addr.addr32[0] = src->addr32[0];
  a.port = sport;
  b.addr.addr32[0] = dst->addr32[0];
  b.port = dport;
  out->which = dir == PF_IN ? 1 : 0;
  out->t = TableOf(kif, out->which);
  if (!out->t) return false;
  pf_state_hash_memo& m = out->memo;
  m = {kif, a.addr.addr32[0], b.addr.addr32[0], sport, dport, proto, 0};
  if (!HintedHash(&m)) m.hash = pf_state_hash(&a, &b, kif, PF_AF_INET, proto);
  tLastHash = m;
  out->idx = pf_hash_get_index(out->t, m.hash);
  // A bucket may straddle two lines: the lock and the list head each.
  const pf_hash_bucket& bk = out->t->bucket[out->idx];
  __builtin_prefetch(&bk.lock, 1);
  __builtin_prefetch(&bk.lists[2], 0);
  return true;
}

namespace {

// The bucket's first state, read under the bucket's lock.
pf_state* FirstState(const pf_state_ahead& a) {
  return a.which == 0 ? BucketList<LanExtList>(a.t, a.idx).first : BucketList<ExtGwyList>(a.t, a.idx).first;
}

// A tested packet reads its state's hot lines only; the rest waits for
// the rarer paths that need it.
constexpr size_t kCacheLine = 64;
constexpr size_t kStateLines = kStateHotLines;

void PrefetchState(const void* s) {
  for (size_t l = 0; l < kStateLines; ++l) __builtin_prefetch(static_cast<const char*>(s) + l * kCacheLine);
}

}  // namespace

void pf_state_prefetch_heads(pfi_kif* kif, const pf_state_ahead* ahead, uint32_t n) {
  if (n == 0) return;
  AheadHints& h = tHints;
  h.n = n < PF_STATE_AHEAD_MAX ? n : PF_STATE_AHEAD_MAX;
  h.next = 0;
  // Each pass reads only what the one before loaded, so the misses of a
  // burst overlap; nothing is read outside the bucket's lock.  Past the
  // first few states the first pass loads only the lines the second reads:
  // the other hot lines follow shortly before each packet's turn, and the
  // burst's misses do not all queue at once behind the second pass.
  for (uint32_t i = 0; i < n; ++i) {
    pf_hash_lock(ahead[i].t, ahead[i].idx, 0);
    const pf_state* s = FirstState(ahead[i]);
    if (s && i < kHintDistance) {
      PrefetchState(s);
    } else if (s) {
      __builtin_prefetch(&s->hash_id);
      __builtin_prefetch(&s->rtt);
    }
    if (i < h.n) h.hint[i] = {&ahead[i].t->bucket[ahead[i].idx], s, nullptr, nullptr, ahead[i].memo};
    pf_hash_unlock(ahead[i].t, ahead[i].idx, 0);
  }
  // The second pass reads the states the first loaded: the id stripe the
  // caller will lock and the round-trip record a TCP segment updates.
  pf_hash_table* ids = kif->state_id_hash;
  for (uint32_t i = 0; i < n; ++i) {
    pf_hash_lock(ahead[i].t, ahead[i].idx, 0);
    if (const pf_state* s = FirstState(ahead[i])) {
      const void* id_lock = ids ? &ids->bucket[pf_hash_get_index(ids, s->hash_id)].lock : nullptr;
      if (id_lock) __builtin_prefetch(id_lock, 1);
      // Set under the state's id stripe, not this lock: only a hint.
      const pf_rtt* r = __atomic_load_n(&s->rtt, __ATOMIC_RELAXED);
      if (r) __builtin_prefetch(r, 1);
      if (i < h.n && h.hint[i].state == s) {
        h.hint[i].id_lock = id_lock;
        h.hint[i].rtt = r;
      }
    }
    pf_hash_unlock(ahead[i].t, ahead[i].idx, 0);
  }
}

void pf_state_prefetch_next() {
  AheadHints& h = tHints;
  if (h.next >= h.n) return;
  uint32_t at = h.next++ + kHintDistance;
  if (at >= h.n) return;
  const AheadHint& a = h.hint[at];
  __builtin_prefetch(a.bucket, 1);
  if (a.state) PrefetchState(a.state);
  if (a.id_lock) __builtin_prefetch(a.id_lock, 1);
  if (a.rtt) __builtin_prefetch(a.rtt, 1);
}

void pf_init_lookup(pf_state_key* key, const pf_state* s, int dir) {
  memset(key, 0, sizeof *key);
  if (dir == PF_IN) {
    key->ext = s->ext;
    key->gwy = s->gwy;
  } else {
    key->lan = s->lan;
    key->ext = s->ext;
  }
  key->af = s->af;
  key->proto = s->proto;
}

void STATE_REFINC_LOOKUP(pf_state* s) {
  __atomic_add_fetch(&s->lookup_refs, 1, __ATOMIC_SEQ_CST);
  RefInc(s, PF_REF_LOOKUP);
}

void STATE_REFRELE4(pf_state* s, int who) {
  if (who == PF_REF_LOOKUP) {
    __atomic_sub_fetch(&s->lookup_refs, 1, __ATOMIC_SEQ_CST);
  } else {
    s->membership &= uint8_t(~who);
  }
  bool trace = Tracing(s);
  uint64_t id = pf_be64toh(s->id);
  uint32_t n = __atomic_sub_fetch(&s->refcount, 1, __ATOMIC_SEQ_CST);
  if (n == 0) {
    if (trace) printf("%016llx - ref dec to %d by %s, freeing\n", (unsigned long long)id, 0, Holder(who));
    pf_normalize_tcp_cleanup(s);
    uma_zfree(pf_state_pl, s);
  } else if (trace) {
    printf("%016llx - ref dec to %d by %s\n", (unsigned long long)id, int(n), Holder(who));
  }
}

int pf_insert_state(pfi_kif* kif, pf_state* s, int notify) {
  s->kif = kif;
  s->key_kif = kif;
  s->hash_extgwy = pf_state_hash(&s->ext, &s->gwy, kif, s->af, s->proto);
  s->hash_lanext = pf_state_hash(&s->lan, &s->ext, kif, s->af, s->proto);
  pf_state_key key;
  KeyOf(s, &key);
  pf_hash_table* eg = kif->state_extgwy;
  pf_hash_table* le = kif->state_lanext;
  uint32_t ieg = pf_hash_get_index(eg, s->hash_extgwy);
  uint32_t ile = pf_hash_get_index(le, s->hash_lanext);
  pf_hash_prefetch(eg, ieg);
  pf_hash_prefetch(le, ile);
  pf_hash_lock(eg, ieg, 1);
  pf_hash_lock(le, ile, 1);
  if (pf_state* dup = HashAddKey(1, eg, &key, s->hash_extgwy, s)) {
    InsertFailed(kif, s, "tree_ext_gwy", dup);
    pf_hash_unlock(le, ile, 1);
    pf_hash_unlock(eg, ieg, 1);
    return -1;
  }
  s->membership |= PFSTATE_MEMBER_EXTGWY;
  RefInc(s, PFSTATE_MEMBER_EXTGWY);
  if (pf_state* dup = HashAddKey(0, le, &key, s->hash_lanext, s)) {
    InsertFailed(kif, s, "tree_lan_ext", dup);
    HashDelKey(1, eg, s->hash_extgwy, s);
    DropMember(s, PFSTATE_MEMBER_EXTGWY);
    pf_hash_unlock(le, ile, 1);
    pf_hash_unlock(eg, ieg, 1);
    return -1;
  }
  s->membership |= PFSTATE_MEMBER_LANEXT;
  RefInc(s, PFSTATE_MEMBER_LANEXT);
  mtx_lock(&kif->id_lock);
  if (s->id == 0 && s->creatorid == 0) {
    uint64_t id = __atomic_fetch_add(&kif->state_id_counter, 1, __ATOMIC_SEQ_CST);
    s->id = pf_htobe64(id);
    s->creatorid = kif->hostid;
  }
  if (kif->id_tree.insert(s)) {
    if (pf_dbg(kif, PF_DBG_GENERAL, 4)) {
      printf("%s: state insert failed: id: %016llx creatorid: %08x", "pf_insert_state",
             (unsigned long long)pf_be64toh(s->id), pf_ntohl(s->creatorid));
      if (s->membership & PFSTATE_MEMBER_SYNC) printf(" (from sync)");
      printf("\n");
    }
    HashDelKey(0, le, s->hash_lanext, s);
    DropMember(s, PFSTATE_MEMBER_LANEXT);
    HashDelKey(1, eg, s->hash_extgwy, s);
    DropMember(s, PFSTATE_MEMBER_EXTGWY);
    mtx_unlock(&kif->id_lock);
    pf_hash_unlock(le, ile, 1);
    pf_hash_unlock(eg, ieg, 1);
    return -1;
  }
  s->membership |= PFSTATE_MEMBER_ID;
  RefInc(s, PFSTATE_MEMBER_ID);
  s->hash_id = HashId(s);
  // The caller of a new state takes its id stripe next.
  pf_hash_prefetch(kif->state_id_hash, pf_hash_get_index(kif->state_id_hash, s->hash_id));
  mtx_unlock(&kif->id_lock);
  pf_hash_unlock(le, ile, 1);
  pf_hash_unlock(eg, ieg, 1);

  mtx_lock(&kif->state_list_lock);
  kif->state_list.insert_tail(s);
  s->membership |= PFSTATE_MEMBER_LIST;
  RefInc(s, PFSTATE_MEMBER_LIST);
  mtx_unlock(&kif->state_list_lock);

  __atomic_fetch_add(&kif->fcounters[FCNT_STATE_INSERT], 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&kif->states, 1, __ATOMIC_SEQ_CST);
  pf_cps_add(kif);
  pfi_kif_ref(kif, PFI_KIF_REF_STATE);
  if (notify && kif->state_create_hook) kif->state_create_hook(kif, s);
  return 0;
}

namespace {

pf_state* Find(pfi_kif* kif, pf_state_key* key, int which, bool ref, const char* fn) {
  if (which != 0 && which != 1) {
    printf("%s: bad table selector %d\n", fn, which);
    return nullptr;
  }
  __atomic_fetch_add(&kif->fcounters[FCNT_STATE_SEARCH], 1, __ATOMIC_RELAXED);
  key->kif = kif;
  uint32_t hash = LookupHash(key, which);
  pf_hash_table* t = TableOf(kif, which);
  uint32_t idx = pf_hash_get_index(t, hash);
  pf_hash_lock(t, idx, 0);
  pf_state* s = HashLookup(which, t, idx, key, hash);
  if (s && ref) {
    if (s->state_flags & PFSTATE_UNLINKED) {
      s = nullptr;
    } else {
      STATE_REFINC_LOOKUP(s);
    }
  }
  pf_hash_unlock(t, idx, 0);
  return s;
}

}  // namespace

pf_state* pf_find_state_recurse(pfi_kif* kif, pf_state_key* key, int which) {
  return Find(kif, key, which, true, "pf_find_state_recurse");
}

pf_state* pf_find_state_all(pfi_kif* kif, pf_state_key* key, int which) {
  return Find(kif, key, which, false, "pf_find_state_all");
}

pf_state* pf_find_state_byid(pfi_kif* kif, uint64_t id, uint32_t creatorid) {
  pf_state key;
  memset(&key, 0, sizeof key);
  key.id = id;
  key.creatorid = creatorid;
  mtx_lock(&kif->id_lock);
  pf_state* s = kif->id_tree.find(&key);
  if (s && !(s->state_flags & PFSTATE_UNLINKED)) {
    STATE_REFINC_LOOKUP(s);
  } else {
    s = nullptr;
  }
  mtx_unlock(&kif->id_lock);
  return s;
}

void pf_lock_stateid_sig(pf_state* s, pfi_kif* kif, uint32_t hash_id) {
  pf_hash_lock(kif->state_id_hash, pf_hash_get_index(kif->state_id_hash, hash_id), 1);
}

void pf_unlock_stateid_sig(pf_state* s, pfi_kif* kif, uint32_t hash_id) {
  pf_hash_unlock(kif->state_id_hash, pf_hash_get_index(kif->state_id_hash, hash_id), 1);
}

void pf_release_state(pfi_kif* kif, pf_state* s, bool locked) {
  if (locked) pf_unlock_stateid_sig(s, kif, s->hash_id);
  STATE_REFRELE4(s, PF_REF_LOOKUP);
}

void pf_unlink_state(pf_state* s) {
  pfi_kif* kif = s->kif;
  pf_hash_table* eg = kif->state_extgwy;
  pf_hash_table* le = kif->state_lanext;
  uint32_t ieg = pf_hash_get_index(eg, s->hash_extgwy);
  uint32_t ile = pf_hash_get_index(le, s->hash_lanext);
  pf_hash_prefetch(eg, ieg);
  pf_hash_prefetch(le, ile);
  pf_hash_lock(eg, ieg, 1);
  pf_hash_lock(le, ile, 1);
  mtx_lock(&kif->id_lock);
  if (__atomic_load_n(&s->lookup_refs, __ATOMIC_SEQ_CST) == 0 && !(s->state_flags & PFSTATE_UNLINKED)) {
    pf_rule* r = s->nat_rule ? s->nat_rule : s->rule;
    LumoDestroyStateCallback(kif->drop_report_ctx, r ? (r->report_flags & PF_REPORT_QUIET) : 0, s, sizeof(pf_state), 0);
    if (s->src.state == PF_TCPS_PROXY_DST) printf("pf_send_tcp: should not be reached in pktfil!\n");
    if (s->membership & PFSTATE_MEMBER_EXTGWY) {
      HashDelKey(1, eg, s->hash_extgwy, s);
      DropMember(s, PFSTATE_MEMBER_EXTGWY);
    }
    if (s->membership & PFSTATE_MEMBER_LANEXT) {
      HashDelKey(0, le, s->hash_lanext, s);
      DropMember(s, PFSTATE_MEMBER_LANEXT);
    }
    if (s->membership & PFSTATE_MEMBER_ID) {
      kif->id_tree.remove(s);
      DropMember(s, PFSTATE_MEMBER_ID);
    }
    s->state_flags |= PFSTATE_UNLINKED;
    pf_set_timeout(s, PFTM_UNLINKED);
    if (kif->state_delete_hook) kif->state_delete_hook(kif, s);
  }
  mtx_unlock(&kif->id_lock);
  pf_hash_unlock(le, ile, 1);
  pf_hash_unlock(eg, ieg, 1);
}

void pf_dec_tcp_conn(pfi_kif* kif, pf_state* s) {
  // Pool tables keep connection counts; rules with table pools are not
  // loaded by this engine yet, so there is nothing to lower.
}

void pf_rule_unused(pfi_kif* kif, pf_rule* r) {
  if (r == &kif->default_rule || r->in_queue) return;
  mtx_lock(&kif->deferred_lock);
  if (!r->released) {
    r->released = 1;
    kif->released_rules.insert_tail(r);
  }
  mtx_unlock(&kif->deferred_lock);
}

void pf_rule_release(pfi_kif* kif, pf_rule* r, bool anchor) {
  if (!r) return;
  uint32_t left = __atomic_sub_fetch(&r->states, 1, __ATOMIC_SEQ_CST);
  if (left == 0 && (anchor || __atomic_load_n(&r->src_nodes, __ATOMIC_SEQ_CST) == 0)) pf_rule_unused(kif, r);
}

void pf_free_released_rules(pfi_kif* kif) {
  for (;;) {
    mtx_lock(&kif->deferred_lock);
    pf_rule* r = kif->released_rules.first;
    if (r) {
      kif->released_rules.remove(r);
      r->released = 0;
    }
    mtx_unlock(&kif->deferred_lock);
    if (!r) return;
    pf_rm_rule(kif, nullptr, r);
  }
}

void pf_free_state(pfi_kif* kif, pf_state* s) {
  if (pf_state_timeout(s) != PFTM_UNLINKED) {
    printf("free_state timeout %d, refcount %d\n", int(pf_state_timeout(s)), int(atomic_load(&s->refcount)));
    return;
  }
  if ((s->rule && s->rule->log) || (s->nat_rule && s->nat_rule->log)) pflog_state_free(kif, s);
  pf_dec_tcp_conn(kif, s);
  pf_alg_state_release(kif, s);
  if (s->src_node || s->nat_src_node) pf_src_tree_remove_state(s);
  pflb_state_release(kif, s);
  if (s->nat_rule && atomic_load(&s->nat_rule->states) <= 1) s->nat_rule->idle_since = uint32_t(pf_time_second());
  pf_rule_release(kif, s->rule, false);
  pf_rule_release(kif, s->nat_rule, false);
  pf_rule_release(kif, s->anchor_rule, true);
  pf_rule_release(kif, s->ids_rule, false);
  pf_rule_release(kif, s->jump_rule, false);
  s->rule = s->nat_rule = s->anchor_rule = s->ids_rule = s->jump_rule = nullptr;

  mtx_lock(&kif->state_list_lock);
  if (kif->purge_cursor == s) kif->purge_cursor = kif->state_list.next(s);
  kif->state_list.remove(s);
  mtx_unlock(&kif->state_list_lock);

  pf_free_rlist(s->rlist);
  s->rlist = nullptr;
  pf_tag_unref(s->tag);
  pf_freeRtt(s->rtt);
  s->rtt = nullptr;
  pfa_attrconn_state_gone(kif, s);

  int g = s->proto == IPPROTO_ICMP || s->proto == IPPROTO_ICMPV6 ? int(PF_FLOOD_ICMP)
          : s->proto == IPPROTO_UDP                              ? int(PF_FLOOD_UDP)
          : s->proto == IPPROTO_TCP                              ? -1
                                                                 : int(PF_FLOOD_OTHER);
  // A node left behind would point at freed memory once its bucket evicts it.
  if (g < 0 && (s->state_flags2 & PFSTATE2_SYNCACHE)) pf_syncache_delete_state(kif, s);
  if (g < 0 && (s->state_flags2 & PFSTATE2_HALF_OPEN)) {
    s->state_flags2 &= uint8_t(~PFSTATE2_HALF_OPEN);
    g = PF_FLOOD_TCP;
  }
  if (g >= 0) {
    uint32_t cur = atomic_load(&kif->flood_count[g]);
    while (cur > 0 && !__atomic_compare_exchange_n(&kif->flood_count[g], &cur, cur - 1, false, __ATOMIC_SEQ_CST,
                                                   __ATOMIC_SEQ_CST)) {
    }
  }
  __atomic_fetch_add(&kif->fcounters[FCNT_STATE_REMOVALS], 1, __ATOMIC_RELAXED);
  if (__atomic_fetch_sub(&kif->states, 1, __ATOMIC_SEQ_CST) == 0) {
    printf(
        "line %d\tassert \"0 != atomic_fetchadd_int(&pf_status.states, "
        "-1)\" failed\n",
        __LINE__);
  }
  // The record's reference on its instance goes last: it may free the
  // instance, which the steps above still use.
  STATE_REFRELE4(s, PFSTATE_MEMBER_LIST);
  pfi_kif_unref(kif, PFI_KIF_REF_STATE);
}

uint32_t pf_state_expires(pfi_kif* kif, const pf_state* s) {
  uint32_t now = uint32_t(pf_time_second());
  if (pf_state_timeout(s) == PFTM_PURGE) return now;
  if (pf_state_timeout(s) == PFTM_UNTIL_PACKET) return 0;
  uint32_t cls = pf_state_timeout(s) < PFTM_MAX ? pf_state_timeout(s) : uint32_t(PFTM_TCP_FIRST_PACKET);
  const uint32_t* timeouts = kif->default_rule.timeout;
  static_assert(kLbStateTimeouts == PFTM_MAX, "a virtual server's timeouts are indexed like the engine's");
  // A balanced flow lives by its virtual server's timeouts, which the
  // state's reference keeps alive.
  const auto* vs = static_cast<const l4lb_vs*>(s->lb_vs);
  uint32_t base = vs ? vs->timeouts[cls] : timeouts[cls];
  if (s->invalid && cls != PFTM_INVALID_L7) base = timeouts[PFTM_INVALID_STATE];
  uint32_t start = timeouts[PFTM_ADAPTIVE_START];
  uint32_t end = timeouts[PFTM_ADAPTIVE_END];
  uint32_t n = s->rule ? atomic_load(&s->rule->states) : 0;
  if (end == 0 || n <= start || start >= end) return pf_state_expire(s) + base;
  if (n < end) return pf_state_expire(s) + uint32_t(uint64_t(base) * (end - n) / (end - start));
  return now;
}

namespace {

// A packet's revalidation moves the state to other rules under its stripe
// and may let go of the last state of the rule it leaves, which a rule
// removal then frees: the rule and its count are read under the stripe too.
bool Expired(pfi_kif* kif, pf_state* s) {
  pf_lock_stateid_sig(s, kif, s->hash_id);
  uint32_t expires = pf_state_expires(kif, s);
  pf_unlock_stateid_sig(s, kif, s->hash_id);
  return expires <= uint32_t(pf_time_second());
}

}  // namespace

int pf_purge_expired_states(pfi_kif* kif, uint32_t maxcheck, int free) {
  while (maxcheck-- > 0) {
    mtx_lock(&kif->state_list_lock);
    pf_state* cur = kif->purge_cursor;
    if (!cur) cur = kif->state_list.first;
    if (!cur) {
      mtx_unlock(&kif->state_list_lock);
      break;
    }
    pf_state* next = kif->state_list.next(cur);
    mtx_unlock(&kif->state_list_lock);

    if (pf_state_timeout(cur) == PFTM_UNLINKED) {
      if (!free) return 0;
      pf_free_state(kif, cur);
    } else if (Expired(kif, cur) || (cur->lb_lbs && pflb_flow_purge_needed(kif, cur))) {
      pf_unlink_state(cur);
      if (!free) return 0;
      pf_free_state(kif, cur);
    }
    // Only the purge frees states, so `next` is still on the list.
    mtx_lock(&kif->state_list_lock);
    kif->purge_cursor = next;
    mtx_unlock(&kif->state_list_lock);
  }
  if (!kif->running && !kif->state_list.empty()) {
    printf("line %d\tassert \"TAILQ_EMPTY(&kif->state_list)\" failed\n", __LINE__);
  }
  return 1;
}

void pf_drain_states(pfi_kif* kif) {
  // Lookups are short: a packet drops its reference before its test ends.
  // Spin instead of sleeping, as the caller holds the task lock.
  uint64_t deadline = pf_timer_cycles() + 30 * pf_timer_cycles_per_second();
  bool warned = false;
  for (;;) {
    mtx_lock(&kif->state_list_lock);
    kif->purge_cursor = nullptr;
    mtx_unlock(&kif->state_list_lock);
    for (pf_state* s = kif->state_list.first; s;) {
      mtx_lock(&kif->state_list_lock);
      pf_state* next = kif->state_list.next(s);
      mtx_unlock(&kif->state_list_lock);
      if (pf_state_timeout(s) != PFTM_UNLINKED) {
        pf_set_timeout(s, PFTM_PURGE);
        pf_unlink_state(s);
      }
      if (pf_state_timeout(s) == PFTM_UNLINKED && atomic_load(&s->lookup_refs) == 0) pf_free_state(kif, s);
      s = next;
    }
    if (kif->state_list.empty()) return;
    if (!warned && pf_timer_cycles() > deadline) {
      printf("%s: kif %s still has %u states held by lookups\n", "pf_drain_states", kif->pfik_name,
             atomic_load(&kif->states));
      warned = true;
    }
    __builtin_ia32_pause();
  }
}

}  // namespace lumo
