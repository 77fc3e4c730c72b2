// The shared table of attribute connections, keyed by interface and
// five-tuple so that values can arrive before a connection's first packet:
// bucket-locked chains in the "attribute hash", connection locks from the
// "attribute id hash", references and expiry.
//
// Locks: a state's lock, then a bucket lock, then a connection lock.
#include <netinet/in.h>

#include <cstring>

#include "pf_fqdn.h"
#include "pf_kern.h"
#include "pf_table.h"

namespace lumo {

namespace {

// Slots per bucket lock; the slot count follows the build (BETA or DEBUG
// builds keep a small table).
constexpr uint32_t kSlotsPerLock = 4;

pfa_attrconn*& Head(pf_hash_table* t, uint32_t idx) {
  return *reinterpret_cast<pfa_attrconn**>(&t->bucket[idx].lists[0].raw.first);
}

// Walks and prefetches peek at a chain's head without its lock; the writers,
// which hold it, store heads and links so.
bool Empty(pf_hash_table* t, uint32_t idx) { return !__atomic_load_n(&Head(t, idx), __ATOMIC_RELAXED); }
void SetLink(pfa_attrconn** at, pfa_attrconn* to) { __atomic_store_n(at, to, __ATOMIC_RELAXED); }

pfi_kif* KifOf(const pfa_attrconn_key* key) { return reinterpret_cast<pfi_kif*>(key->kif); }

bool Tracing(const pfi_kif* kif, int above) { return kif && pf_dbg(kif, PF_DBG_FLOW, above); }

// Equal keys: signature, ports, interface, protocol, family, direction,
// then the addresses as the family has them.
bool SameKey(const pfa_attrconn* ac, const pfa_attrconn_key* k, uint32_t sig) {
  const pfa_attrconn_key& a = ac->key;
  if (ac->sig != sig || a.sport != k->sport || a.dport != k->dport || a.kif != k->kif || a.proto != k->proto ||
      a.af != k->af || a.dir != k->dir) {
    return false;
  }
  size_t n = k->af == PF_AF_INET ? 4 : k->af == PF_AF_INET6 ? 16 : 0;
  return n && memcmp(a.src, k->src, n) == 0 && memcmp(a.dst, k->dst, n) == 0 &&
         memcmp(a.src + n, k->src + n, 16 - n) == 0 && memcmp(a.dst + n, k->dst + n, 16 - n) == 0;
}

pfa_attrconn* Find(pf_hash_table* t, const pfa_attrconn_key* key, uint32_t sig, bool inactive_too) {
  for (pfa_attrconn* ac = Head(t, pf_hash_get_index(t, sig)); ac; ac = ac->hnext) {
    if ((inactive_too || ac->active) && SameKey(ac, key, sig)) return ac;
  }
  return nullptr;
}

void Unlink(pf_hash_table* t, pfa_attrconn* ac) {
  SetLink(ac->hprev, ac->hnext);
  if (ac->hnext) ac->hnext->hprev = ac->hprev;
  ac->hnext = nullptr;
  ac->hprev = nullptr;
  // Buckets change under locks of their own: the table's count is shared.
  __atomic_sub_fetch(&t->count, 1, __ATOMIC_RELAXED);
}

void TraceHosts(const char* fn, const pfa_attrconn_key* key) {
  printf("%s:\n", fn);
  pf_print_host(reinterpret_cast<const pf_addr*>(key->src), key->sport, key->af);
  pf_print_host(reinterpret_cast<const pf_addr*>(key->dst), key->dport, key->af);
}

pfa_attrconn* LookupSig(pfi_kif* kif, pf_hash_table* t, const pfa_attrconn_key* key, uint32_t sig) {
  uint32_t idx = pf_hash_get_index(t, sig);
  pf_hash_lock(t, idx, 0);
  if (Tracing(kif, 6)) {
    TraceHosts("pfa_attrconn_lookup", key);
    printf("%s: kif %lu, proto: %d, direction: %d, sig: %u, index: %d\n", "pfa_attrconn_lookup",
           static_cast<unsigned long>(key->kif), key->proto, key->dir, sig, int(idx));
  }
  pfa_attrconn* ac = Find(t, key, sig, false);
  if (ac) pfa_attrconn_ref_hold(ac, PFA_REF_LOOKUP);
  pf_hash_unlock(t, idx, 0);
  return ac;
}

}  // namespace

bool pfa_attrconn_tables_create(pfi_kif* kif) {
  pf_hash_params p{pf_get_hash_table_size(PF_HASH_ATTRCONN), kSlotsPerLock, sizeof(pfa_attrconn)};
  kif->attr_hash = pf_hash_create(&p, PF_HASH_ATTRCONN);
  kif->attr_id_hash = kif->attr_hash ? pf_hash_create(&p, PF_HASH_ATTRID) : nullptr;
  if (kif->attr_id_hash) return true;
  pfa_attrconn_tables_free(kif);
  return false;
}

void pfa_attrconn_tables_free(pfi_kif* kif) {
  pf_hash_free(kif->attr_hash, PF_HASH_ATTRCONN);
  pf_hash_free(kif->attr_id_hash, PF_HASH_ATTRID);
  kif->attr_hash = kif->attr_id_hash = nullptr;
}

void pfa_attrconn_build_key(const pfi_kif* kif, const pf_addr* src, uint16_t sport, const pf_addr* dst,
                            uint16_t dport, uint8_t proto, uint8_t af, uint8_t dir, pfa_attrconn_key* key) {
  memset(key, 0, sizeof *key);
  key->kif = reinterpret_cast<uint64_t>(kif);
  size_t n = af == PF_AF_INET ? 4 : sizeof key->src;
  memcpy(key->src, src, n);
  memcpy(key->dst, dst, n);
  key->sport = sport;
  key->dport = dport;
  key->proto = proto;
  key->af = af;
  key->dir = dir;
}

uint32_t pfa_hash_attrconn_value(const pfa_attrconn_key* key) { return pf_hash_bytes(key, sizeof *key); }

uint32_t pfa_hash_attrconn_get_index(const pfi_kif* kif, const pfa_attrconn_key* key) {
  return pf_hash_get_index(kif->attr_hash, pfa_hash_attrconn_value(key));
}

void pfa_attrconn_add(pfi_kif* kif, const pfa_attrconn_key* key, pfa_attrconn* ac) {
  pf_hash_table* t = kif->attr_hash;
  uint32_t sig = pfa_hash_attrconn_value(key);
  uint32_t idx = pf_hash_get_index(t, sig);
  pf_hash_lock(t, idx, 1);
  ac->key = *key;
  ac->active = 1;
  ac->expire = pf_time_second() + PFA_AC_LIFE;
  ac->sig = sig;
  pfa_attrconn*& head = Head(t, idx);
  ac->hnext = head;
  ac->hprev = &head;
  if (head) head->hprev = &ac->hnext;
  SetLink(&head, ac);
  __atomic_add_fetch(&t->count, 1, __ATOMIC_RELAXED);
  pf_hash_unlock(t, idx, 1);
  if (Tracing(kif, 6)) {
    TraceHosts("pfa_attrconn_add", key);
    printf("%s: proto : %d, direction : %d, kif : %lu sig : %u index : %d\n", "pfa_attrconn_add", key->proto,
           key->dir, static_cast<unsigned long>(key->kif), sig, int(idx));
  }
}

pfa_attrconn* pfa_attrconn_lookup(pfi_kif* kif, const pfa_attrconn_key* key) {
  pf_hash_table* t = kif->attr_hash;
  if (!t) return nullptr;
  return LookupSig(kif, t, key, pfa_hash_attrconn_value(key));
}

void pfa_attrconn_ref_hold(pfa_attrconn* ac, int reason) {
  if (reason == PFA_REF_LOOKUP) {
    __atomic_add_fetch(&ac->lookup_refs, 1, __ATOMIC_SEQ_CST);
  } else {
    __atomic_or_fetch(&ac->ref_reasons, uint8_t(reason), __ATOMIC_SEQ_CST);
  }
  uint32_t n = __atomic_add_fetch(&ac->refcnt, 1, __ATOMIC_SEQ_CST);
  if (pfi_all && Tracing(pfi_all, 5)) {
    printf("%s : refcount increased to %u, by : %s\n", "pfa_attrconn_ref_hold1", n,
           reason == PFA_REF_STATE ? "state" : "lookup");
  }
}

void pfa_attrconn_ref_rel(pfa_attrconn* ac, int reason) {
  if (reason == PFA_REF_LOOKUP) {
    __atomic_sub_fetch(&ac->lookup_refs, 1, __ATOMIC_SEQ_CST);
  } else {
    __atomic_and_fetch(&ac->ref_reasons, uint8_t(~reason), __ATOMIC_SEQ_CST);
  }
  uint32_t n = __atomic_sub_fetch(&ac->refcnt, 1, __ATOMIC_SEQ_CST);
  if (pfi_all && Tracing(pfi_all, 5)) {
    printf("%s : refcount decreased to %u, by : %s\n", "pfa_attrconn_ref_rel1", n,
           reason == PFA_REF_STATE ? "state" : "lookup");
  }
}

void pfa_attrconn_lock_sig(pfa_attrconn* ac, uint32_t sig) {
  pf_hash_table* t = KifOf(&ac->key)->attr_id_hash;
  pf_hash_lock(t, pf_hash_get_index(t, sig), 1);
}

void pfa_attrconn_unlock_sig(pfa_attrconn* ac, uint32_t sig) {
  pf_hash_table* t = KifOf(&ac->key)->attr_id_hash;
  pf_hash_unlock(t, pf_hash_get_index(t, sig), 1);
}

void pfa_attrconn_del(pfi_kif* kif, const pfa_attrconn_key* key) {
  static const char* const fn = "pfa_attrconn_del";
  pf_hash_table* t = kif->attr_hash;
  uint32_t sig = pfa_hash_attrconn_value(key);
  uint32_t idx = pf_hash_get_index(t, sig);
  pf_hash_lock(t, idx, 1);
  pfa_attrconn* ac = Find(t, key, sig, true);
  pfa_attrconn* freed = nullptr;
  if (!ac) {
    if (Tracing(kif, 5)) printf("%s : failed to find attribute connection\n", fn);
  } else if (__atomic_load_n(&ac->refcnt, __ATOMIC_SEQ_CST) == 0) {
    Unlink(t, ac);
    freed = ac;
  } else if (__atomic_load_n(&ac->refcnt, __ATOMIC_SEQ_CST) == __atomic_load_n(&ac->lookup_refs, __ATOMIC_SEQ_CST)) {
    if (Tracing(kif, 5)) printf("%s : mark the ac as invalid to avoid future lookup\n", fn);
    ac->active = 0;
  } else if (Tracing(kif, 5)) {
    printf("%s : unknown case on attribute connection delete\n", fn);
  }
  pf_hash_unlock(t, idx, 1);
  if (!freed) return;
  if (Tracing(kif, 5)) {
    printf("%s: port: %d, dir: %d, ipproto: %d \n", fn, int(pf_ntohs(key->dport)), key->dir, key->proto);
  }
  pfa_attrconn_free(freed);
}

// A connection made for a state alone (the request named the state by its
// id) is in no table: it goes with its last reference here.
void pfa_attrconn_state_gone(pfi_kif* kif, pf_state* s) {
  auto* ac = static_cast<pfa_attrconn*>(s->attrconn);
  if (!ac) return;
  s->attrconn = nullptr;
  pfa_attrconn_key key = ac->key;
  bool listed = ac->hprev != nullptr;
  if (listed) {
    // Lookups read the flag under the bucket lock.
    pf_hash_table* t = kif->attr_hash;
    uint32_t idx = pf_hash_get_index(t, ac->sig);
    pf_hash_lock(t, idx, 1);
    ac->active = 0;
    pf_hash_unlock(t, idx, 1);
  }
  pfa_attrconn_ref_rel(ac, PFA_REF_STATE);
  if (listed) {
    pfa_attrconn_del(kif, &key);
  } else if (__atomic_load_n(&ac->refcnt, __ATOMIC_SEQ_CST) == 0) {
    pfa_attrconn_free(ac);
  }
}

void pfa_purge_expired_attr_conn(pfi_kif* kif, int force) {
  pf_hash_table* t = kif->attr_hash;
  if (!t) return;
  int64_t now = pf_time_second();
  int removed = 0;
  for (uint32_t idx = 0; idx < t->buckets; ++idx) {
    if (Empty(t, idx)) continue;
    pfa_attrconn* dead = nullptr;
    pf_hash_lock(t, idx, 1);
    for (pfa_attrconn* ac = Head(t, idx); ac;) {
      pfa_attrconn* next = ac->hnext;
      bool held = __atomic_load_n(&ac->refcnt, __ATOMIC_SEQ_CST) != 0;
      if (KifOf(&ac->key) == kif && (force || (!held && ac->expire < now))) {
        Unlink(t, ac);
        ac->hnext = dead;
        dead = ac;
      }
      ac = next;
    }
    pf_hash_unlock(t, idx, 1);
    while (dead) {
      pfa_attrconn* next = dead->hnext;
      pfa_attrconn_free(dead);
      dead = next;
      ++removed;
    }
  }
  if (pf_dbg(kif, PF_DBG_TABLE, 5)) {
    printf("%s: for kif %s, now: %lu, count %d\n", "pfa_purge_expired_attr_conn", kif->pfik_name,
           static_cast<unsigned long>(now), removed);
  }
}

namespace {

// A packet's lookup waits on a chain of misses: its bucket, the bucket's
// lock, the first connection of the chain, and later, under the rules, the
// connection's own lock.  The buckets' loads start before the state lookup
// (which takes long enough for them to arrive), the loads behind them as
// soon as the state lookup found none, ahead of the flood check and the
// rule list.
void PrefetchBuckets(const pfi_kif* kif, uint32_t sig) {
  const pf_hash_table* t = kif->attr_hash;
  const pf_hash_table* ids = kif->attr_id_hash;
  const pf_hash_bucket& b = t->bucket[pf_hash_get_index(t, sig)];
  const pf_hash_bucket& id = ids->bucket[pf_hash_get_index(ids, sig)];
  __builtin_prefetch(&b);
  __builtin_prefetch(&b.lock);
  __builtin_prefetch(&id.lock);
}

void PrefetchBehindBuckets(const pfi_kif* kif, uint32_t sig) {
  pf_hash_table* t = kif->attr_hash;
  const pf_hash_table* ids = kif->attr_id_hash;
  uint32_t idx = pf_hash_get_index(t, sig);
  mtx_prefetch(&t->bucket[idx].lock);
  mtx_prefetch(&ids->bucket[pf_hash_get_index(ids, sig)].lock);
  // Read without the bucket's lock only to start a load: a stale pointer
  // costs a wasted prefetch, never a fault.
  const pfa_attrconn* head = __atomic_load_n(&Head(t, idx), __ATOMIC_RELAXED);
  if (!head) return;
  __builtin_prefetch(head);
  __builtin_prefetch(&head->sig);
}

// The key of a packet's connection; false for a protocol without one.
bool PacketKey(const pfi_kif* kif, const pf_pdesc* pd, int dir, pfa_attrconn_key* key) {
  if (!pd->hdr.any) return false;
  uint16_t sport = 0, dport = 0;  // none for ICMP
  if (pd->proto == IPPROTO_TCP) {
    sport = pd->hdr.tcp->th_sport;
    dport = pd->hdr.tcp->th_dport;
  } else if (pd->proto == IPPROTO_UDP) {
    sport = pd->hdr.udp->uh_sport;
    dport = pd->hdr.udp->uh_dport;
  } else if (pd->proto != IPPROTO_ICMP && pd->proto != IPPROTO_ICMPV6) {
    return false;
  }
  pfa_attrconn_build_key(kif, pd->src, sport, pd->dst, dport, pd->proto, pd->af, uint8_t(dir), key);
  return true;
}

}  // namespace

void pfa_attrconn_packet_prefetch(const pfi_kif* kif, const pf_pdesc* pd, int dir, pfa_packet_probe* probe) {
  probe->keyed = false;
  if (!kif->attr_hash || __atomic_load_n(&kif->attr_hash->count, __ATOMIC_RELAXED) == 0) return;
  if (!PacketKey(kif, pd, dir, &probe->key)) return;
  probe->sig = pfa_hash_attrconn_value(&probe->key);
  probe->keyed = true;
  PrefetchBuckets(kif, probe->sig);
}

void pfa_attrconn_packet_prefetch_chain(const pfi_kif* kif, const pfa_packet_probe* probe) {
  if (probe->keyed) PrefetchBehindBuckets(kif, probe->sig);
}

pfa_attrconn* pfa_attrconn_packet_lookup(pfi_kif* kif, const pf_pdesc* pd, int dir, const pfa_packet_probe* probe) {
  pf_hash_table* t = kif->attr_hash;
  bool keyed = probe && probe->keyed;
  pfa_attrconn_key own;
  if (!t || (!keyed && !PacketKey(kif, pd, dir, &own))) return nullptr;
  const pfa_attrconn_key* key = keyed ? &probe->key : &own;
  // A destination the VM resolved by name makes a connection of its own.
  pf_fqdn_ip* named = pd->proto == IPPROTO_TCP || pd->proto == IPPROTO_UDP
                          ? pf_lookup_fqdn_tree(kif, pd->dst, pd->af)
                          : nullptr;
  if (!named && __atomic_load_n(&t->count, __ATOMIC_RELAXED) == 0) return nullptr;
  uint32_t sig = keyed ? probe->sig : pfa_hash_attrconn_value(key);
  if (!keyed) PrefetchBehindBuckets(kif, sig);
  pfa_attrconn* ac = named ? pfa_attrconn_lookup_fqdn(kif, key, named) : LookupSig(kif, t, key, sig);
  if (ac) __builtin_prefetch(ac->global);
  return ac;
}

void pfa_attrconn_packet_done(pfa_attrconn* ac, pf_state* s) {
  if (!ac) return;
  pfa_attrconn_link_ac_state(s, ac);
  pfa_attrconn_ref_rel(ac, PFA_REF_LOOKUP);
}

namespace {

// Each of the interface's connections that `want` picks, under its bucket
// lock and then its own lock.
template <typename Want, typename Visit>
void ForEachOfKif(pfi_kif* kif, Want want, Visit visit) {
  pf_hash_table* t = kif->attr_hash;
  if (!t) return;
  for (uint32_t idx = 0; idx < t->buckets; ++idx) {
    if (Empty(t, idx)) continue;
    pf_hash_lock(t, idx, 0);
    for (pfa_attrconn* ac = Head(t, idx); ac; ac = ac->hnext) {
      if (KifOf(&ac->key) != kif || !want(ac)) continue;
      pfa_attrconn_lock_sig(ac, ac->sig);
      visit(ac);
      pfa_attrconn_unlock_sig(ac, ac->sig);
    }
    pf_hash_unlock(t, idx, 0);
  }
}

}  // namespace

int pfa_attrconn_walk_kif(pfi_kif* kif, pfa_attrconn_visit visit, void* arg) {
  pf_hash_table* t = kif->attr_hash;
  if (!t) return 0;
  for (uint32_t idx = 0; idx < t->buckets; ++idx) {
    if (Empty(t, idx)) continue;
    pf_hash_lock(t, idx, 0);
    for (pfa_attrconn* ac = Head(t, idx); ac; ac = ac->hnext) {
      if (KifOf(&ac->key) != kif) continue;
      if (int rc = visit(ac, arg)) {
        pf_hash_unlock(t, idx, 0);
        return rc;
      }
    }
    pf_hash_unlock(t, idx, 0);
  }
  return 0;
}

void pfa_get_counts(pfi_kif* kif, uint32_t* values, uint32_t* bytes) {
  *values = *bytes = 0;
  ForEachOfKif(
      kif, [](const pfa_attrconn* ac) { return ac->state_id != 0; },
      [&](const pfa_attrconn* ac) {
        *values += pfa_get_attrcount(ac);
        *bytes += pfa_get_attrlen(ac);
      });
}

void pfa_dump_attributes(pfi_kif* kif) {
  ForEachOfKif(
      kif, [](const pfa_attrconn*) { return true; }, [](const pfa_attrconn* ac) { pfa_dump_ac(ac); });
}

}  // namespace lumo
